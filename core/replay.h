#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "core/controllers.h"
#include "core/plugin.h"
#include "host/device.h"

struct ReplayRequest {
  std::string type = "kr40";
  unsigned data_id = 1;
  Json::Value settings{Json::objectValue};
};

// The local time a record carries in its stamp (its last 7 bytes: year low
// byte first, month, day, hour, minute, second), as the unit's clock gave it:
// no time zone is applied.
struct RecordTime {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  static RecordTime of(const unsigned char* record, std::size_t size);
  // "2024-03-05 09:07:03"
  std::string text() const;
  // As the device's snapshot writes it: "2024-3-5 9:7:3"
  std::string snapshot_text() const;
  // One number that orders times.
  std::uint64_t key() const;
  // A day of the year and a time of day; a stamp of a unit whose clock was
  // never set may be neither (2026-13-32 25:61:61).
  bool possible() const;
};

// Records from `from` to `to`, both included; either may be open.
struct TimeRange {
  std::optional<RecordTime> from, to;
  bool contains(const RecordTime& time) const;
};

// A local time as given on the command line: "YYYY-MM-DD", "YYYY-MM-DD HH:MM"
// or "YYYY-MM-DD HH:MM:SS" (or with a T between date and time). The parts left
// out are the start of the day or minute, or with `end` its last second.
// Throws std::invalid_argument saying what is wrong.
RecordTime parse_local_time(const std::string& text, bool end);

// A fresh device of `type` holding `record` as its cached record, its checks
// gone to `controller`. A device rebuilds its snapshot only for a round of
// another second than the last, and stored rounds come many a second, so each
// record gets a device of its own. Null when the plug-in makes no such device
// or the device does not take the record.
std::unique_ptr<VornSPDevice> device_of_record(const Plugin& plugin, const std::string& type,
                                               unsigned data_id, const Json::Value& settings,
                                               const std::shared_ptr<VornController>& controller,
                                               const unsigned char* record, std::size_t size);

// Decodes records one at a time as the device sees them: each is handed to a
// new device as a cached record, and comes back as one JSON object:
// {"time", "data_id", "checks": [...], "snapshot": {...}}, and
// "time_valid": false when the record's stamp is no possible time. The device stamps
// a cached record with the moment it takes it; the decoder puts the record's
// own time back in the snapshot's "更新时间", so that the snapshot tells when
// the round was read. Records can come from a history file or any other
// store of them.
class ReplayDecoder {
 public:
  // Throws std::runtime_error when the type is unknown or the plug-in makes
  // no such device.
  ReplayDecoder(const Plugin& plugin, ReplayRequest request);

  std::size_t record_size() const { return record_size_; }
  // Throws std::runtime_error for a record of another size.
  Json::Value decode(const unsigned char* record, std::size_t size);

 private:
  const Plugin& plugin_;
  ReplayRequest request_;
  std::size_t record_size_;
  std::shared_ptr<ReplayController> controller_;
};

// The history text as lines, the records within `range` only, each line
// handed to `line` (with its newline); stops when `line` returns false.
// Returns how many records handed on had an impossible stamp. Throws
// std::runtime_error, before any line, when `history` is not whole records.
std::size_t replay_history(ReplayDecoder& decoder, const std::string& history,
                           const TimeRange& range,
                           const std::function<bool(const std::string& line)>& line);
