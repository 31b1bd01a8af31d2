#include "http/alarm_api.h"

#include "core/round_time.h"
#include "http/page_server.h"

namespace {

constexpr std::time_t kDefaultAlarmRange = 24 * 3600;

ApiAnswer error_answer(int status, const std::string& why) {
  ApiAnswer answer{status, Json::Value(Json::objectValue)};
  answer.body["error"] = why;
  return answer;
}

Json::Value entry_json(const AlarmLogEntry& entry) {
  Json::Value item(Json::objectValue);
  item["time"] = entry.time_text;
  item["event"] = entry.event;
  item["code"] = entry.code;
  item["id"] = entry.alarm_id;
  item["english"] = entry.english;
  item["name"] = entry.name;
  item["category"] = entry.category;
  if (entry.duration_s) item["duration_s"] = static_cast<Json::Int64>(*entry.duration_s);
  if (entry.event == kAlarmAck) item["by"] = entry.ack_by;
  return item;
}

}  // namespace

Json::Value alarm_json(const ActiveAlarm& alarm) {
  Json::Value item(Json::objectValue);
  item["code"] = alarm.code;
  item["id"] = alarm.identity.id;
  item["english"] = alarm.identity.english;
  item["category"] = alarm.category;
  item["name"] = alarm.name;
  item["begin"] = alarm.since.text;
  item["acknowledged"] = alarm.ack.has_value();
  if (alarm.ack) {
    item["acknowledged_at"] = alarm.ack->time.text;
    item["acknowledged_by"] = alarm.ack->by;
  }
  return item;
}

ApiAnswer active_alarms_answer(const DeviceRef& device, const AlarmSet& alarms) {
  ApiAnswer answer{200, Json::Value(Json::objectValue)};
  answer.body["data_id"] = device.data_id;
  answer.body["known"] = alarms.known;
  answer.body["as_of"] = alarms.as_of ? Json::Value(alarms.as_of->text) : Json::Value();
  Json::Value& list = answer.body["alarms"] = Json::Value(Json::arrayValue);
  for (const ActiveAlarm& alarm : alarms.active) list.append(alarm_json(alarm));
  return answer;
}

ApiAnswer alarm_history_answer(const DeviceRef& device,
                               const std::map<std::string, std::string>& query,
                               const AlarmLogSource& log, std::time_t now) {
  if (!log) return error_answer(503, "this site keeps no history");
  for (const auto& [name, value] : query) {
    if (name != "from" && name != "to") {
      return error_answer(400,
                          "\"" + name + "\" is not a parameter of the alarm history (from, to)");
    }
  }
  std::time_t to = now;
  std::time_t from = 0;
  for (const char* name : {"to", "from"}) {
    const auto given = query.find(name);
    if (given == query.end()) {
      if (name[0] == 'f') from = to - kDefaultAlarmRange;
      continue;
    }
    std::time_t& time = name[0] == 't' ? to : from;
    if (!parse_query_time(given->second, name[0] == 't', time)) {
      return error_answer(400, std::string(name) + ": \"" + given->second +
                                   "\" is no time (seconds since 1970, or local time "
                                   "YYYY-MM-DD[ HH:MM[:SS]])");
    }
  }
  if (from > to) return error_answer(400, "from is after to");
  if (to - from > kMaxTrendSeconds) {
    return error_answer(
        400, "the range is longer than " + std::to_string(kMaxTrendSeconds / 86400) + " days");
  }
  ApiAnswer answer{200, Json::Value(Json::objectValue)};
  Json::Value& events = answer.body["events"] = Json::Value(Json::arrayValue);
  bool truncated = false;
  try {
    log(device.data_id, from, to, [&](const AlarmLogEntry& entry) {
      if (events.size() >= kMaxAlarmEvents) {
        truncated = true;
        return false;
      }
      events.append(entry_json(entry));
      return true;
    });
  } catch (const std::runtime_error& e) {
    return error_answer(503, std::string("the history cannot be read: ") + e.what());
  }
  answer.body["data_id"] = device.data_id;
  answer.body["from"] = local_time_text(from);
  answer.body["to"] = local_time_text(to);
  answer.body["truncated"] = truncated;
  return answer;
}

ApiAnswer acknowledge_answer(SiteView& site, const DeviceRef& device, const std::string& code,
                             const std::string& by) {
  switch (site.acknowledge(device.data_id, code, by)) {
    case SiteView::Ack::no_device:
      return error_answer(404, "the site has no device " + std::to_string(device.data_id));
    case SiteView::Ack::not_active:
      return error_answer(409, device.label + " has no active alarm " + code);
    case SiteView::Ack::done:
    case SiteView::Ack::already:
      break;
  }
  for (const ActiveAlarm& alarm : site.alarms(device.data_id).active) {
    if (alarm.code != code) continue;
    ApiAnswer answer{200, alarm_json(alarm)};
    answer.body["data_id"] = device.data_id;
    return answer;
  }
  // Ended between the two calls.
  return error_answer(409, device.label + " has no active alarm " + code);
}
