#include "history/history_export.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/replay.h"
#include "core/round_values.h"

namespace {

constexpr const char* kPowerKey = "开关机";
constexpr const char* kAlertsKey = "AlertArray";
constexpr const char* kEnd = "\r\n";

// Seven significant digits: what the unit's single-precision value holds.
std::string number_text(const Json::Value& value) {
  if (!value.isNumeric()) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", value.asDouble());
  return text;
}

// The measurements and setpoints: the document's numbers, in its order.
std::vector<std::string> value_keys(const Json::Value& document) {
  std::vector<std::string> keys;
  if (!document.isObject()) return keys;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it->isNumeric()) keys.push_back(it.name());
  }
  return keys;
}

// A round's row under the profile's ids, as the values message has it.
std::vector<std::string> row_by_ids(const DeviceProfile& profile, const StoredRecord& record,
                                    const Json::Value& document) {
  const DeviceRef device{record.data_id, profile.type, "", 1, ""};
  const Json::Value message =
      profiled_values(profile, device,
                      RoundTime{static_cast<std::time_t>(record.time), record.time_text}, document);
  std::vector<std::string> row{message["time"].asString()};
  std::string power;
  for (const ProfileValue& value : profile.values) {
    const Json::Value& shown = message["values"][value.id];
    if (!value.is_number()) {
      power = shown.asString();
    } else {
      row.push_back(shown.isNull() ? "" : compact_json(shown));
    }
  }
  row.push_back(power);
  std::string alarms;
  for (const Json::Value& id : message["alarms"]) {
    alarms += (alarms.empty() ? "" : ", ") + id.asString();
  }
  row.push_back(alarms);
  return row;
}

std::vector<std::string> header_by_ids(const DeviceProfile& profile) {
  std::vector<std::string> header{"time"};
  for (const ProfileValue& value : profile.values) {
    if (value.is_number()) header.push_back(value.id);
  }
  header.push_back("power");
  header.push_back("active_alarms");
  return header;
}

void write_row(std::ostream& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) out << (i ? "," : "") << csv_field(fields[i]);
  out << kEnd;
}

}  // namespace

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::size_t export_csv(const Plugin& plugin, const HistoryReader& reader,
                       const ExportRequest& request, std::ostream& out) {
  ReplayRequest replay;
  replay.type = request.type;
  replay.data_id = request.data_id;
  ReplayDecoder decoder(plugin, replay);
  const std::size_t record_size = decoder.record_size();
  const auto snapshot = [&](const std::vector<unsigned char>& record) {
    return decoder.decode(record.data(), record.size())["snapshot"];
  };
  // The columns are the document's own: those of a blank record, the same
  // for every record of the type.
  const std::vector<std::string> keys =
      value_keys(snapshot(std::vector<unsigned char>(record_size, 0)));
  if (request.excel) out << "\xEF\xBB\xBF";
  std::vector<std::string> row = {"time"};
  row.insert(row.end(), keys.begin(), keys.end());
  row.push_back(kPowerKey);
  row.push_back("active_alarms");
  write_row(out, request.ids ? header_by_ids(*request.ids) : row);
  std::size_t rows = 0;
  reader.records(request.data_id, request.from, request.to, [&](const StoredRecord& record) {
    if (record.record.size() != record_size) {
      throw std::runtime_error("a record of " + record.time_text + " has " +
                               std::to_string(record.record.size()) + " bytes, not " +
                               std::to_string(record_size));
    }
    const Json::Value document = snapshot(record.record);
    if (request.ids) {
      write_row(out, row_by_ids(*request.ids, record, document));
      ++rows;
      return static_cast<bool>(out);
    }
    row.assign(1, record.time_text);
    for (const std::string& key : keys) row.push_back(number_text(document[key]));
    row.push_back(document[kPowerKey].isString() ? document[kPowerKey].asString() : "");
    std::string alarms;
    const Json::Value& alerts = document[kAlertsKey];
    if (alerts.isObject()) {
      for (auto it = alerts.begin(); it != alerts.end(); ++it) {
        if (it->isBool() && it->asBool()) alarms += (alarms.empty() ? "" : ", ") + it.name();
      }
    }
    row.push_back(alarms);
    write_row(out, row);
    ++rows;
    return static_cast<bool>(out);
  });
  return rows;
}
