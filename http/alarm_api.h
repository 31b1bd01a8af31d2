#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include <json/value.h>

#include "core/events.h"
#include "history/history_db.h"

// The page API's alarm answers, apart from the HTTP server that carries
// them: each takes the device and what the request asked and gives the
// status and the JSON body.
struct ApiAnswer {
  int status = 200;
  Json::Value body;
};

// At most this many events in one answer of the alarm history; "truncated"
// says when the range held more.
constexpr std::size_t kMaxAlarmEvents = 2000;

// The device's alarm log between two times, in the order the events came.
using AlarmLogSource = std::function<void(unsigned data_id, std::time_t from, std::time_t to,
                                          const std::function<bool(const AlarmLogEntry&)>& each)>;

// An active alarm as the API shows it.
Json::Value alarm_json(const ActiveAlarm& alarm);

// GET /api/devices/ID/alarms: {"data_id", "known", "as_of", "alarms": [...]}.
// While the device's alarms are unknown (offline, or not yet polled after a
// restart) "known" is false and the list is the set as of "as_of".
ApiAnswer active_alarms_answer(const DeviceRef& device, const AlarmSet& alarms);

// GET /api/devices/ID/alarms/history?from=T&to=T: the last day up to now by
// default, a range as long as a trend's at most. `log` null: no history.
ApiAnswer alarm_history_answer(const DeviceRef& device,
                               const std::map<std::string, std::string>& query,
                               const AlarmLogSource& log, std::time_t now);

// POST /api/devices/ID/alarms/CODE/ack, the token already checked: marks the
// alarm acknowledged by `by` (the token's name).
ApiAnswer acknowledge_answer(SiteView& site, const DeviceRef& device, const std::string& code,
                             const std::string& by);
