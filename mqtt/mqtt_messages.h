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
//   PREFIX/DATA_ID/alarms           one JSON object per alarm begin or end
//   PREFIX/DATA_ID/power            one JSON object each time the unit is switched on or off
//   PREFIX/DATA_ID/command          requests, when commands are on
//   PREFIX/DATA_ID/command/result   their results
class Topics {
 public:
  explicit Topics(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string host_state() const { return prefix_ + "/host/state"; }
  std::string state(unsigned data_id) const { return device(data_id) + "/state"; }
  std::string values(unsigned data_id) const { return device(data_id) + "/values"; }
  std::string alarms(unsigned data_id) const { return device(data_id) + "/alarms"; }
  std::string power(unsigned data_id) const { return device(data_id) + "/power"; }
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
//  "name": "...", "time": "2026-12-18 10:00:05"}
std::string alarm_payload(const AlarmEvent& event);

// {"by": "unit", "data_id": 5, "on": false, "power": "关机",
//  "time": "2026-12-18 10:00:05"}; "by" is "command" after the host's own.
std::string power_payload(const PowerEvent& event);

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
