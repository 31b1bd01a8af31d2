/*
 * Checks how a device profile is read: JSON that lists a unit's values, alarms and commands. The
 * KR40 profile at KR40_PROFILE_PATH is read through shipped() and compared with known entries and
 * with the setpoint limits from find_setpoint. Small documents put together in memory go through
 * parse_device_profile, where a fault must come out as a ConfigError naming the member. The last
 * tests turn a plug-in path and a type into the profile's path, and read profiles by type from
 * that folder.
 */
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/control_command.h"
#include "core/device_profile.h"
#include "tests/support/json_text.h"

namespace {

using ::testing::HasSubstr;

// Read on the first call and then shared as const, so pointers from its lookups stay good across
// tests. If the read throws, the calling test fails and the next call reads again, because the
// static was never initialised.
const DeviceProfile& shipped() {
  static const DeviceProfile profile = read_device_profile(KR40_PROFILE_PATH);
  return profile;
}

TEST(DeviceProfile, ShippedProfileHoldsTheUnitsValuesAlarmsAndCommands) {
  const DeviceProfile& profile = shipped();
  EXPECT_EQ(profile.type, "kr40");
  EXPECT_EQ(profile.values.size(), 59u);  // 58 numbers and the power state
  EXPECT_EQ(profile.alarms.size(), 132u);

  const ProfileValue* temperature = profile.value_by_key("回风温度当前值");
  ASSERT_NE(temperature, nullptr);
  // Compares addresses: the key and the id must lead to the same entry, not to two equal ones.
  EXPECT_EQ(temperature, profile.value_by_id("return_air_temperature"));
  // The degree sign's two UTF-8 bytes stand in a literal of their own. A hex escape takes every
  // hex digit that follows, so a C written straight after B0 would become part of the escape.
  EXPECT_EQ(temperature->unit,
            "\xC2\xB0"
            "C");
  EXPECT_EQ(temperature->device_class, "temperature");
  EXPECT_EQ(temperature->state_class, "measurement");
  EXPECT_EQ(temperature->prom_unit, "celsius");
  EXPECT_EQ(temperature->decimals, 1);
  EXPECT_TRUE(temperature->is_number());

  // The keys with curly quotes and full-width brackets, byte for byte.
  EXPECT_NE(profile.value_by_key("“回风：A路冷却水出水温度”"), nullptr);
  EXPECT_NE(profile.value_by_key("AC本次启动运行时间（秒）"), nullptr);

  const ProfileValue* power = profile.value_by_key("开关机");
  ASSERT_NE(power, nullptr);
  EXPECT_FALSE(power->is_number());
  ASSERT_NE(power->state_id("开机"), nullptr);
  EXPECT_EQ(*power->state_id("开机"), "on");
  EXPECT_EQ(*power->state_id("关机"), "off");
  EXPECT_EQ(*power->state_id("无效值"), "invalid");
  // The lookup goes one way, from the unit's own text to the id; an id handed in finds nothing.
  EXPECT_EQ(power->state_id("on"), nullptr);

  const ProfileAlarm* fire = profile.alarm_by_key("火警故障");
  ASSERT_NE(fire, nullptr);
  EXPECT_EQ(fire, profile.alarm_by_id("fire_alarm"));
  EXPECT_EQ(fire->name, "Fire alarm");
  // Each id lookup searches its own list: an alarm's id is not found among the values, nor a
  // value's among the alarms.
  EXPECT_EQ(profile.alarm_by_id("return_air_temperature"), nullptr);
  EXPECT_EQ(profile.value_by_id("fire_alarm"), nullptr);
}

TEST(DeviceProfile, EveryNameAndCategoryIsEnglishText) {
  const auto ascii = [](const std::string& text) {
    for (const char c : text) {
      // Where char is signed, a UTF-8 lead or continuation byte is negative and would never reach
      // 0x80 without the cast.
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  // The key is left out of the check, since it is the unit's own Chinese text; it is printed to
  // show which entry failed.
  for (const ProfileValue& value : shipped().values) EXPECT_TRUE(ascii(value.name)) << value.key;
  for (const ProfileAlarm& alarm : shipped().alarms) {
    EXPECT_TRUE(ascii(alarm.name)) << alarm.key;
    EXPECT_TRUE(ascii(alarm.category)) << alarm.key;
  }
}

// The profile's command ranges are the interlock the commands are checked
// against, not a second opinion.
TEST(DeviceProfile, SetpointCommandsCarryTheInterlockOfTheCommands) {
  const struct {
    const char* command;
    const char* setpoint;
    const char* value;
  } cases[] = {
      {"temperature_setpoint", "temperature", "return_air_temperature_setpoint"},
      {"humidity_setpoint", "humidity", "return_air_humidity_setpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Both lookups return null for an unknown name, hence the ASSERTs before anything is
    // dereferenced.
    const ProfileCommand* command = shipped().command_by_id(c.command);
    const Setpoint* setpoint = find_setpoint(c.setpoint);
    ASSERT_NE(command, nullptr);
    ASSERT_NE(setpoint, nullptr);
    EXPECT_FALSE(command->is_switch());
    EXPECT_DOUBLE_EQ(command->min, setpoint->lowest);
    EXPECT_DOUBLE_EQ(command->max, setpoint->highest);
    EXPECT_EQ(command->unit, setpoint->unit);
    EXPECT_EQ(command->value, c.value);
    // The unit has to agree in three places: the command, the interlock's setpoint and the value
    // the command sets.
    EXPECT_EQ(shipped().value_by_id(command->value)->unit, command->unit);
  }
  const ProfileCommand* power = shipped().command_by_id("power");
  ASSERT_NE(power, nullptr);
  ASSERT_TRUE(power->is_switch());
  EXPECT_EQ(power->value, "power");
}

// A small profile with one fault each: the message names the place.
TEST(DeviceProfile, RefusesFaultyProfilesNamingTheMember) {
  // Each argument is the raw inside of a JSON list, so an empty string makes an empty list, as the
  // last case does with the values.
  const auto profile_with = [](const std::string& values, const std::string& alarms,
                               const std::string& commands) {
    return R"({"type": "t", "model": "T", "values": [)" + values + R"(], "alarms": [)" + alarms +
           R"(], "commands": [)" + commands + "]}";
  };
  // The good entries. The command points at the id "temperature", so a case that swaps in a value
  // with another id also leaves that reference open; the message expected there shows that faults
  // in values are told before those in commands.
  const std::string value = R"({"key": "温度", "id": "temperature", "name": "Temperature"})";
  const std::string alarm =
      R"({"key": "火警", "id": "fire", "name": "Fire", "category": "safety"})";
  const std::string command =
      R"({"id": "setpoint", "name": "S", "value": "temperature", "min": 0, "max": 50})";
  // Ids and keys are each unique across values and alarms together: an alarm with the id
  // "temperature" or the key 温度 repeats the value's and is refused at the alarm, the later of the
  // two. Equal bounds, min 5 and max 5, are refused as well.
  const struct {
    std::string document;
    std::string message;
  } cases[] = {
      {profile_with(R"({"key": "温度", "id": "Temperature", "name": "T"})", alarm, command),
       "values[0].id: \"Temperature\" is not a snake_case ASCII id"},
      {profile_with(R"({"key": "温度", "id": "温度", "name": "T"})", alarm, command),
       "values[0].id: \"温度\" is not a snake_case ASCII id"},
      {profile_with(value, R"({"key": "火警", "id": "temperature", "name": "F", "category": "c"})",
                    command),
       "alarms[0].id: \"temperature\" is given twice"},
      {profile_with(value, R"({"key": "温度", "id": "fire", "name": "F", "category": "c"})",
                    command),
       "alarms[0].key: \"温度\" is given twice"},
      {profile_with(R"({"key": "温度", "id": "t", "name": "T", "unit": "C", "scale": 2})", alarm,
                    command),
       "values[0].scale: is not a member"},
      {profile_with(R"({"key": "温度", "id": "t", "name": "T", "decimals": 1.5})", alarm, command),
       "values[0].decimals: must be a whole number from 0 to 6"},
      {profile_with(value, R"({"key": "火警", "id": "fire", "name": "Fire"})", command),
       "alarms[0].category: missing"},
      {profile_with(value, alarm,
                    R"({"id": "setpoint", "name": "S", "value": "humidity", "min": 0, "max": 5})"),
       "commands[0].value: \"humidity\" is not the id of a value"},
      {profile_with(value, alarm,
                    R"({"id": "setpoint", "name": "S", "value": "temperature", "min": 5})"),
       "commands[0].max: must be a number"},
      {profile_with(
           value, alarm,
           R"({"id": "setpoint", "name": "S", "value": "temperature", "min": 5, "max": 5})"),
       "commands[0].max: must be above min"},
      {profile_with(R"({"key": "开关机", "id": "power", "name": "P", "states": {"开机": "On"}})",
                    alarm, command),
       "values[0].states.开机: must be a snake_case ASCII id"},
      {profile_with("", alarm, command), "values: must be a list of at least one entry"},
  };
  // The good profile itself is read, so each case fails for its own fault.
  EXPECT_NO_THROW(parse_device_profile(parse_json(profile_with(value, alarm, command)), "t.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    try {
      parse_device_profile(parse_json(c.document), "t.profile.json");
      // Reached when the faulty document is accepted. An exception of another type is not caught
      // here and fails the test too.
      ADD_FAILURE() << "read";
    } catch (const ConfigError& e) {
      // The member's path must follow straight after the file name. That name is just the label
      // passed to the parser, as the document comes from memory.
      EXPECT_THAT(e.what(), HasSubstr("device profile t.profile.json: " + c.message));
    }
  }
}

TEST(DeviceProfile, LiesBesideThePlugin) {
  const struct {
    const char* plugin;
    const char* path;
  } cases[] = {
      {"/usr/lib/vorn/libkr40.so", "/usr/lib/vorn/kr40.profile.json"},
      {"build/plugin/libkr40.so", "build/plugin/kr40.profile.json"},
      {"libkr40.so", "./kr40.profile.json"},
      {"/libkr40.so", "/kr40.profile.json"},
  };
  // The plug-in's file name is replaced by the type's profile name and the folder is kept. A bare
  // file name gets "./" in front, and a plug-in in the root folder gives one slash, not two.
  for (const auto& c : cases) EXPECT_EQ(profile_path(c.plugin, "kr40"), c.path) << c.plugin;
}

TEST(DeviceProfile, ReadsEachTypeFromBesideThePluginAndSaysWhichFileIsMissing) {
  std::string plugin = KR40_PROFILE_PATH;
  // Cuts after the last slash, so the path keeps the profile's folder and ends in libkr40.so.
  // Without a slash, npos + 1 wraps to 0 and the whole string is replaced.
  plugin.replace(plugin.rfind('/') + 1, std::string::npos, "libkr40.so");
  const DeviceProfiles profiles = read_device_profiles(plugin, {"kr40"});
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles.at("kr40")->values.size(), 59u);
  try {
    // The test has just read kr40 from this folder, so the error has to come from the second type
    // and name its file.
    read_device_profiles(plugin, {"kr40", "kr41"});
    ADD_FAILURE() << "read a profile that is not there";
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr("kr41.profile.json"));
  }
}

}  // namespace
