#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/events.h"

// The topics and payloads of the site's MQTT traffic, apart from the
// connection that carries them.

// Topics under the site's prefix:
//   PREFIX/host/state               "online" / "offline", retained
//   PREFIX/DATA_ID/state            "waiting" / "online" / "offline", retained
//   PREFIX/DATA_ID/values           one JSON object per completed round
//   PREFIX/DATA_ID/device           what the device is: data id, type, label; retained
//   PREFIX/DATA_ID/alarms           one JSON object per alarm begin, end or acknowledgement
//   PREFIX/DATA_ID/alarms/active    the device's active alarms, and whether they are
//                                   known; retained
//   PREFIX/DATA_ID/command          requests, when commands are on
//   PREFIX/DATA_ID/command/result   their results
class Topics {
 public:
  explicit Topics(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string host_state() const { return prefix_ + "/host/state"; }
  std::string state(unsigned data_id) const { return device(data_id) + "/state"; }
  std::string values(unsigned data_id) const { return device(data_id) + "/values"; }
  std::string alarms(unsigned data_id) const { return device(data_id) + "/alarms"; }
  std::string active_alarms(unsigned data_id) const { return device(data_id) + "/alarms/active"; }
  std::string description(unsigned data_id) const { return device(data_id) + "/device"; }
  // What the host subscribes to for requests.
  std::string commands() const { return prefix_ + "/+/command"; }
  // The device's data id of a request topic; none when the topic is not
  // PREFIX/DATA_ID/command with DATA_ID a data id as the host writes it.
  std::optional<unsigned> command_device(const std::string& topic) const;

 private:
  std::string device(unsigned data_id) const { return prefix_ + "/" + std::to_string(data_id); }

  std::string prefix_;
};

// {"data_id": 5, "time": "2026-12-18 10:00:05", "values": {...}}
std::string values_payload(const RoundEvent& event);

// {"category": "...", "code": "601230A04001", "data_id": 5, "event": "begin",
//  "id": "fire_alarm", "english": "Fire alarm", "name": "...",
//  "time": "2026-12-18 10:00:05"}; an end also has "duration_s" when its
// begin is known. "id" and "english" are "" where the profile names none.
std::string alarm_payload(const AlarmEvent& event);
// The same members for "event": "acknowledged", "time" the acknowledgement's,
// with "since" (the alarm's begin) and "by" (the token's name).
std::string alarm_ack_payload(const AlarmAckEvent& event);
// {"data_id": 5, "known": true, "as_of": "2026-12-18 10:00:05", "alarms": [{"code", "id",
//  "english", "category", "name", "since", "acknowledged", "acknowledged_by"}]}: while
// the device is offline "known" is false and the alarms are those of "as_of".
std::string active_alarms_payload(const DeviceRef& device, const AlarmSet& alarms);
// {"data_id": 5, "type": "kr40", "label": "CRAC-1 hall A"}; "label" is null
// when the site gives none.
std::string description_payload(const DeviceRef& device);

// A request on a command topic, checked:
//   {"id": "42", "command": "temperature", "value": 24}
//   {"id": 7, "command": "registers", "address": 40, "values": [1, 2]}
//   {"id": "a", "command": "signal", "code": "150800310010", "value": 24}
// Members "value", "values", "address" and "code" go with the commands that
// take them and no others.
struct CommandRequest {
  Json::Value id;                  // as asked; null when absent or unusable
  std::vector<std::string> words;  // the command as `vornhost control` takes it
  std::string error;               // what is wrong; empty for a request to run
};
CommandRequest parse_command_request(const std::string& payload);

// {"id": ..., "reason": "...", "result": 1}
std::string result_payload(const Json::Value& id, int result, const std::string& reason);
