#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "core/device_profile.h"
#include "core/plugin.h"
#include "history/history_db.h"

// One field of a CSV row as RFC 4180 has it: in double quotes when it holds
// a comma, a double quote, CR or LF, each double quote doubled.
std::string csv_field(const std::string& text);

struct ExportRequest {
  std::string type = "kr40";
  unsigned data_id = 1;
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
  bool excel = false;  // a byte-order mark first, for spreadsheet programs
  // With a profile: the columns under its ids, as the values message names
  // them (export --ids).
  const DeviceProfile* ids = nullptr;
};

// The device's stored records within the range as CSV, decoded by the
// plug-in: a header row, then one row per record in time order: "time"
// (the record's own), the snapshot's measurements and setpoints under their
// keys at the unit's precision, "开关机", and "active_alarms", the names of the
// alarm inputs set in the record. With `ids`: "time" in ISO 8601 with the
// zone's offset, the numbers under their ids rounded to their decimals,
// "power" ("on", "off", "invalid") and "active_alarms" as ids, all as the
// values message has them. Lines end in CRLF. Returns the records written.
// Throws std::runtime_error.
std::size_t export_csv(const Plugin& plugin, const HistoryReader& reader,
                       const ExportRequest& request, std::ostream& out);
