#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

// A device type described as data: for each member of its value document the
// key, a stable snake_case ASCII id, an English name, its unit and what the
// site's systems need to show it; its alarm inputs; its commands. Shipped
// beside the plug-in as TYPE.profile.json.

// A text the document shows and the id that stands for it ("开机" -> "on").
using TextId = std::pair<std::string, std::string>;

struct ProfileValue {
  std::string key;           // the document's member, byte for byte
  std::string id;            // "return_air_temperature"
  std::string name;          // "Return-air temperature"
  std::string unit;          // as Home Assistant writes it: "°C", "%", "kWh"; empty for none
  std::string device_class;  // Home Assistant's: "temperature"; empty for none
  std::string state_class;   // "measurement", "total_increasing"; empty for none
  std::string prom_unit;     // the metric name's unit suffix: "celsius"; empty for none
  int decimals = 0;          // what the register's scaling carries
  // For a value shown as a text (the power state): each text and its id,
  // in the order of the texts.
  // Empty for a number.
  std::vector<TextId> states;

  bool is_number() const { return states.empty(); }
  // The id of a state's text; null for a text the profile does not know.
  const std::string* state_id(std::string_view text) const;
};

struct ProfileAlarm {
  std::string key;
  std::string id;
  std::string name;
  std::string category;  // "compressor", "communication"
};

// A command the device takes: "power" with its payloads, or a setpoint with
// its interlock range.
struct ProfileCommand {
  std::string id;  // "temperature_setpoint"
  std::string name;
  std::string value;  // the id of the value that shows its effect
  std::string unit;
  std::string device_class;
  double min = 0;  // the interlock, for a setpoint
  double max = 0;
  int decimals = 0;
  std::vector<TextId> payloads;  // for a switch: "ON" -> "on"

  bool is_switch() const { return !payloads.empty(); }
};

class DeviceProfile {
 public:
  std::string type;   // "kr40"
  std::string model;  // "KR40"
  std::vector<ProfileValue> values;
  std::vector<ProfileAlarm> alarms;
  std::vector<ProfileCommand> commands;

  const ProfileValue* value_by_key(std::string_view key) const;
  const ProfileValue* value_by_id(std::string_view id) const;
  const ProfileAlarm* alarm_by_key(std::string_view key) const;
  const ProfileAlarm* alarm_by_id(std::string_view id) const;
  const ProfileCommand* command_by_id(std::string_view id) const;
};

// Checks the document: every member known and of its kind, every id
// snake_case ASCII and unique among values and alarms, every key unique.
// Throws ConfigError naming `source` and the member.
DeviceProfile parse_device_profile(const Json::Value& document, const std::string& source);
DeviceProfile read_device_profile(const std::string& path);

// Where the profile of `type` lies: beside the plug-in, "DIR/TYPE.profile.json".
std::string profile_path(const std::string& plugin_path, const std::string& type);

// The profiles of a site's device types, read from beside its plug-in.
using DeviceProfiles = std::map<std::string, std::shared_ptr<const DeviceProfile>>;
DeviceProfiles read_device_profiles(const std::string& plugin_path,
                                    const std::set<std::string>& types);
