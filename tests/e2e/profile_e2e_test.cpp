// The device profile beside the built plug-in against the document the
// plug-in renders for a live unit (kr40-sim on loopback).

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/device_profile.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/json_text.h"

namespace {

std::set<std::string> members(const Json::Value& object) {
  const std::vector<std::string> names = object.getMemberNames();
  return {names.begin(), names.end()};
}

TEST(ProfileE2E, ProfileBesideThePluginCoversExactlyTheLiveDocumentsKeys) {
  SimProcess sim(kSim, {"--listen", "tcp:127.0.0.1:0"}, true);
  sim.command("set input 1 1");  // an alarm on, so that its text is not the only form
  const Ran ran = run_to_end(kVornhost, {"snapshot", "--plugin", kPlugin, "--link", sim.where()});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  const Json::Value document = parse_json(ran.out);
  ASSERT_TRUE(document.isObject()) << ran.out;

  const DeviceProfiles profiles = read_device_profiles(kPlugin, {"kr40"});
  const DeviceProfile& profile = *profiles.at("kr40");

  std::set<std::string> values;
  std::set<std::string> alarms;
  std::set<std::string> ids;
  for (const ProfileValue& value : profile.values) {
    values.insert(value.key);
    EXPECT_TRUE(ids.insert(value.id).second) << value.id;
    const Json::Value& shown = document[value.key];
    if (value.is_number()) {
      EXPECT_TRUE(shown.isDouble()) << value.key;
    } else {
      EXPECT_NE(value.state_id(shown.asString()), nullptr) << value.key << ": " << shown;
    }
  }
  for (const ProfileAlarm& alarm : profile.alarms) {
    alarms.insert(alarm.key);
    EXPECT_TRUE(ids.insert(alarm.id).second) << alarm.id;
    EXPECT_TRUE(document[alarm.key].isString()) << alarm.key;
  }
  for (const std::string& id : ids) {
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos)
        << id;
  }

  // Every member of the document is a value, an alarm, or one of the two
  // the profile need not name; nothing missing, nothing extra.
  std::set<std::string> profiled = values;
  profiled.insert(alarms.begin(), alarms.end());
  profiled.insert({"AlertArray", "更新时间"});
  EXPECT_EQ(members(document), profiled);
  EXPECT_EQ(members(document["AlertArray"]), alarms);
  EXPECT_TRUE(document["AlertArray"][profile.alarm_by_id("fire_alarm")->key].asBool());
}

}  // namespace
