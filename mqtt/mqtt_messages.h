#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/command_request.h"
#include "core/device_profile.h"
#include "core/events.h"

// The topics and payloads of the site's MQTT traffic, apart from the
// connection that carries them.

// Topics under the site's prefix:
//   PREFIX/host/state               "online" / "offline", retained
//   PREFIX/DATA_ID/state            "waiting" / "online" / "offline", retained
//   PREFIX/DATA_ID/profile          the device's ids, names and units, and its label; retained
//   PREFIX/DATA_ID/values           the last completed round's values, retained
//   PREFIX/DATA_ID/alarms           one JSON object per alarm begin, end or acknowledgement
//   PREFIX/DATA_ID/alarms/active    the device's active alarms, and whether they are
//                                   known; retained
//   PREFIX/DATA_ID/power            one JSON object each time the unit is switched on or off
//   PREFIX/DATA_ID/command          JSON requests, when commands are on
//   PREFIX/DATA_ID/set/COMMAND      plain requests ("ON", "24.5"), when commands are on
//   PREFIX/DATA_ID/command/result   the results of both
//   PREFIX/DATA_ID/discovery        the Home Assistant config topics published, retained
class Topics {
 public:
  explicit Topics(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string host_state() const { return prefix_ + "/host/state"; }
  std::string state(unsigned data_id) const { return device(data_id) + "/state"; }
  std::string profile(unsigned data_id) const { return device(data_id) + "/profile"; }
  std::string values(unsigned data_id) const { return device(data_id) + "/values"; }
  std::string alarms(unsigned data_id) const { return device(data_id) + "/alarms"; }
  std::string active_alarms(unsigned data_id) const { return device(data_id) + "/alarms/active"; }
  std::string power(unsigned data_id) const { return device(data_id) + "/power"; }
  std::string set(unsigned data_id, const std::string& command) const {
    return device(data_id) + "/set/" + command;
  }
  std::string result(unsigned data_id) const { return device(data_id) + "/command/result"; }
  std::string discovery_record(unsigned data_id) const { return device(data_id) + "/discovery"; }
  std::string discovery_records() const { return prefix_ + "/+/discovery"; }
  // The device's data id of a discovery record's topic.
  std::optional<unsigned> discovery_device(const std::string& topic) const;
  // What the host subscribes to for requests, JSON and plain.
  std::string commands() const { return prefix_ + "/+/command"; }
  std::string plain_commands() const { return prefix_ + "/+/set/+"; }

  // A request's topic as the host reads it: PREFIX/DATA_ID/command (no
  // `plain`) or PREFIX/DATA_ID/set/COMMAND, with DATA_ID a data id as the host
  // writes it. None for another topic.
  struct Request {
    unsigned data_id;
    std::optional<std::string> plain;  // COMMAND of a plain request
  };
  std::optional<Request> request(const std::string& topic) const;
  // The device's data id of a JSON request's topic.
  std::optional<unsigned> command_device(const std::string& topic) const;

 private:
  std::string device(unsigned data_id) const { return prefix_ + "/" + std::to_string(data_id); }

  std::string prefix_;
};

// profiled_values of the round, one line: {"data_id": 5, "time":
// "2026-12-18T10:00:05+01:00", "ts": ..., "values": {...}, "alarms": [...]}
std::string values_payload(const RoundEvent& event, const DeviceProfile& profile);

// What a reader of the values needs to show them, once per device:
// {"data_id": 5, "type": "kr40", "model": "KR40",
//  "values": {"return_air_temperature": {"name": ..., "unit": "°C", "decimals": 1}, ...},
//  "alarms": {"fire_alarm": {"name": "Fire alarm", "category": "safety"}, ...},
//  "commands": {"temperature_setpoint": {"name": ..., "unit": "°C", "min": 0, "max": 50,
//               "topic": "PREFIX/5/set/temperature_setpoint"}, ...}}
std::string profile_payload(const DeviceRef& device, const DeviceProfile& profile,
                            const Topics& topics);

// {"category": "...", "code": "601230A04001", "data_id": 5, "event": "begin",
//  "id": "fire_alarm", "english": "Fire alarm", "name": "火警故障",
//  "time": "2026-12-18T10:00:05+01:00", "ts": 1766048405}; "id" and "english"
// when the profile names the alarm (the core's naming, else `profile`'s by
// the name); an end has "duration_s" when its begin is known.
std::string alarm_payload(const AlarmEvent& event, const DeviceProfile* profile = nullptr);
// The same members for "event": "acknowledged", "time" the acknowledgement's,
// with "since" (the alarm's begin) and "by" (the token's name).
std::string alarm_ack_payload(const AlarmAckEvent& event);
// {"data_id": 5, "known": true, "as_of": "2026-12-18T10:00:05+01:00", "alarms": [{"code",
//  "id", "english", "category", "name", "since", "acknowledged", "acknowledged_by"}]}: while
// the device is offline "known" is false and the alarms are those of "as_of".
std::string active_alarms_payload(const DeviceRef& device, const AlarmSet& alarms);

// {"by": "unit", "data_id": 5, "on": false, "power": "关机",
//  "time": "2026-12-18T10:00:05+01:00", "ts": 1766048405}; "by" is "command"
// after the host's own.
std::string power_payload(const PowerEvent& event);

// A plain request on PREFIX/DATA_ID/set/COMMAND, checked against the device's
// profile: "ON" or "OFF" for a switch, a bare number ("24.5") for a setpoint.
// It has no id.
CommandRequest parse_plain_request(const std::string& command, const std::string& payload,
                                   const DeviceProfile& profile);

// {"id": ..., "reason": "...", "result": 1}
std::string result_payload(const Json::Value& id, int result, const std::string& reason);
