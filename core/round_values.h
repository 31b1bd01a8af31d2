#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/device_profile.h"
#include "core/events.h"

// A round's values taken once from the device's document, named by the
// device's profile: what every sink renders and keeps of the round, instead of
// each walking the document again. Slot i is the profile's value or alarm i.
struct RoundValues {
  enum class Input : std::uint8_t { not_shown, inactive, active };

  std::shared_ptr<const DeviceProfile> profile;  // names every slot
  RoundTime time;
  // Each number as the document shows it; NaN where it shows none, and in
  // the slots of the values shown as texts.
  std::vector<double> numbers;
  // The values the document shows as texts: the slot and the text.
  std::vector<std::pair<std::size_t, std::string>> texts;
  std::vector<Input> alarms;

  // The text of value `slot`; null when the document showed none.
  const std::string* text(std::size_t slot) const;
};

RoundValues take_round_values(std::shared_ptr<const DeviceProfile> profile, const RoundTime& time,
                              const Json::Value& snapshot);

// A round's values as the site's systems see them, built from the device's
// snapshot document of that round:
//   {"time": "2026-12-18 10:00:05", "data_id": 3,
//    "values": {"回风温度当前值": 23.1, ..., "开关机": "开机", "火警故障": false, ...}}
// Measurements stay numbers (at the precision the unit's register carries),
// "开关机" its text, each alarm input a boolean.
Json::Value round_values(const DeviceRef& device, const RoundTime& time,
                         const Json::Value& snapshot);
// The same from the round's values: every member their profile names, which
// for a profile that names every member of the document is the same text.
Json::Value round_values(const DeviceRef& device, const RoundValues& values);

// The snapshot's numbers are single-precision values widened to double
// (23.1 shows as 23.100000381469727); rounded to the seven significant digits
// the unit's value holds, each is the register's value at its own scale
// (tenths as one decimal, hundredths as two).
double single_precision(double value);

// Every number of a snapshot document at its register's precision.
Json::Value at_register_precision(Json::Value snapshot);

// The power state a snapshot document shows ("开机", "关机"); empty when
// it shows none.
std::string power_state(const Json::Value& snapshot);
std::string power_state(const RoundValues& values);
// Whether that state is on.
bool power_is_on(const std::string& state);

// A round's values for machines, named by the device's profile:
//   {"data_id": 3, "time": "2026-12-18T10:00:05+01:00", "ts": 1766048405,
//    "values": {"return_air_temperature": 23.1, ..., "power": "on"},
//    "alarms": ["fire_alarm"]}
// Each number rounded to the decimals of its register, the power state as
// the id of its text ("on", "off", "invalid"), the active alarm inputs as ids
// in the profile's order. Members of the document the profile does not name
// are left out.
Json::Value profiled_values(const DeviceProfile& profile, const DeviceRef& device,
                            const RoundTime& time, const Json::Value& snapshot);
Json::Value profiled_values(const DeviceRef& device, const RoundValues& values);
// `message` made what profiled_values returns, its members that stay kept in
// place: only the numbers, the time and the alarm list change.
void refresh_profiled_values(Json::Value& message, const DeviceRef& device,
                             const RoundValues& values);
// compact_json of profiled_values, from a message kept per thread and profile.
std::string profiled_values_json(const DeviceRef& device, const RoundValues& values);

// `seconds` as local time in ISO 8601 with the zone's offset:
// "2026-12-18T10:00:05+01:00".
std::string iso8601_local(std::time_t seconds);
// The same, kept per thread for the last second asked.
const std::string& iso8601_local_cached(std::time_t seconds);

// One line of compact UTF-8 JSON, numbers without float noise.
std::string compact_json(const Json::Value& value);
