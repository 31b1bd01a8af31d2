/*
 * Checks how the document of one poll round becomes the messages sent on: round_values keeps the
 * document's own keys, profiled_values uses the ids, decimals and states of a device profile.
 * Fixed inputs come from snapshot_of_a_round and small_profile, varied ones from document_of,
 * which fills the shipped profile from a seeded generator. Both messages can also be made from a
 * RoundValues that take_round_values fills once per round, and the later tests hold that route to
 * the text of the other: the same compact JSON must come out either way. ZoneSet changes the TZ of
 * the whole process while it lives, so tests that use it must not run beside others in threads.
 */
#include "core/round_values.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/json_text.h"

namespace {

// The 7 is the data_id that the messages must carry.
const DeviceRef kDevice{7, "kr40", "tcp:127.0.0.1:1502", 1, "device 7"};
// The seconds are 10:00:05 in UTC and the text is given beside them, so tests that compare the
// text do not depend on the zone of the machine.
const RoundTime kTime{1766052005, "2025-12-18 10:00:05"};

// A small document with each kind of member: measurements, the power text, alarm texts, the alarm
// booleans under "AlertArray" and the unit's own time text.
Json::Value snapshot_of_a_round() {
  Json::Value snapshot(Json::objectValue);
  // Dividing in single precision and widening afterwards leaves the noise that the messages must
  // round away; 23.1 written as a double would test nothing.
  snapshot["回风温度当前值"] = static_cast<double>(231.0F / 10.0F);  // 23.100000381469727
  snapshot["当前电源电压"] = static_cast<double>(22050.0F / 100.0F);
  snapshot["开关机"] = "开机";
  snapshot["火警故障"] = "告警";
  snapshot["地面漏水报警"] = "正常";
  // The same names as the two texts above: these booleans are what the messages take as the state
  // of an alarm, not the words.
  snapshot["AlertArray"]["火警故障"] = true;
  snapshot["AlertArray"]["地面漏水报警"] = false;
  snapshot["更新时间"] = "2025-12-18 10:0:5";
  return snapshot;
}

TEST(RoundValues, MeasurementsAsNumbersPowerAsTextAlarmsAsBooleans) {
  const Json::Value message = round_values(kDevice, kTime, snapshot_of_a_round());
  EXPECT_EQ(message["time"].asString(), kTime.text);
  EXPECT_EQ(message["data_id"].asUInt(), 7U);
  const Json::Value& values = message["values"];
  // EXPECT_EQ on doubles is exact, so 23.100000381469727 would fail here; the value must have been
  // rounded to the double nearest 23.1.
  EXPECT_EQ(values["回风温度当前值"].asDouble(), 23.1);
  EXPECT_EQ(values["当前电源电压"].asDouble(), 220.5);
  EXPECT_EQ(values["开关机"].asString(), "开机");
  EXPECT_TRUE(values["火警故障"].isBool());
  EXPECT_TRUE(values["火警故障"].asBool());
  EXPECT_FALSE(values["地面漏水报警"].asBool());
  // The round's time is the message's own; the document's text is not a value.
  EXPECT_FALSE(values.isMember("更新时间"));
  // The alarm booleans move up among the values under their own names; the object that held them
  // must not be sent as well.
  EXPECT_FALSE(values.isMember("AlertArray"));
  // Two measurements, the power text and two alarms; the size also catches a member that was added
  // without being named here.
  EXPECT_EQ(values.size(), 5U);
}

TEST(RoundValues, RenderedWithoutFloatNoiseOrEscapes) {
  const std::string text = compact_json(round_values(kDevice, kTime, snapshot_of_a_round()));
  // The comma is part of the search: without it 23.100000381469727 would match as well, since it
  // starts with 23.1.
  EXPECT_NE(text.find("\"回风温度当前值\":23.1,"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// A name may stand both among the measurements and in "AlertArray". The alarm entry wins and is
// turned into a boolean, so a receiver sees one type for that name.
TEST(RoundValues, AnAlarmInputIsABooleanEvenBesideANumberOfItsName) {
  Json::Value snapshot;
  snapshot["过滤网堵"] = 1.0;
  snapshot["AlertArray"]["过滤网堵"] = 1;  // not a boolean in the document
  snapshot["AlertArray"]["火警故障"] = false;
  const Json::Value values = round_values(kDevice, kTime, snapshot)["values"];
  EXPECT_TRUE(values["过滤网堵"].isBool());
  EXPECT_TRUE(values["过滤网堵"].asBool());
  EXPECT_FALSE(values["火警故障"].asBool());
  // The name that occurs twice yields one member, so three entries in the document give two
  // values.
  EXPECT_EQ(values.size(), 2U);
}

// A default Json::Value is null, which stands for a device without a document. The message must
// still hold an empty object, so that a reader finds the type it expects.
TEST(RoundValues, ADeviceWithoutADocumentHasNoValues) {
  const Json::Value message = round_values(kDevice, kTime, Json::Value());
  EXPECT_TRUE(message["values"].isObject());
  EXPECT_TRUE(message["values"].empty());
}

// A profile of four values and two alarms, enough to show each rule.
DeviceProfile small_profile() {
  // The leak alarm is listed before the fire alarm, which fixes the order the active alarms are
  // expected in. The decimals differ on purpose: 0 must give an integer, 1 and 2 a rounded number.
  // The value with "states" is a text, and its map leads from the document's word to the id that
  // is sent.
  return parse_device_profile(parse_json(R"({"type": "kr40", "model": "KR40",
    "values": [
      {"key": "回风温度当前值", "id": "return_air_temperature", "name": "T", "decimals": 1},
      {"key": "当前电源电压", "id": "supply_voltage", "name": "V", "decimals": 2},
      {"key": "风机运行累计时间", "id": "fan_running_time", "name": "H", "decimals": 1},
      {"key": "总有功功率", "id": "total_active_power", "name": "P", "decimals": 0},
      {"key": "开关机", "id": "power", "name": "Power",
       "states": {"开机": "on", "关机": "off", "无效值": "invalid"}}],
    "alarms": [
      {"key": "地面漏水报警", "id": "floor_water_leak", "name": "L", "category": "safety"},
      {"key": "火警故障", "id": "fire_alarm", "name": "F", "category": "safety"}],
    "commands": [{"id": "power", "name": "Power", "value": "power", "payloads": {"ON": "on"}}]})"),
                              "small");
}

// The zone for the length of a test, given as a POSIX rule so that no zone
// file is needed.
class ZoneSet {
 public:
  explicit ZoneSet(const char* zone) {
    // The text is copied before setenv runs, because the pointer from getenv may no longer hold
    // the old value after it.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new zone count at once.
    tzset();
  }
  ~ZoneSet() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    // Needed after the restore too, or the C library would go on with the test's zone.
    tzset();
  }

 private:
  // The TZ from before the test; it stays empty when there was none, and the variable is then
  // removed again.
  std::string saved_;
};

TEST(ProfiledValues, IdsRoundedNumbersPowerStateAndActiveAlarms) {
  Json::Value snapshot = snapshot_of_a_round();
  // 7 / 2 is 3.5 exactly in single precision, so this number carries no noise, unlike 23.1.
  snapshot["风机运行累计时间"] = static_cast<double>(7.0F / 2.0F);
  snapshot["总有功功率"] = static_cast<double>(1234.0F);
  snapshot["AlertArray"]["地面漏水报警"] = true;
  const Json::Value message = profiled_values(small_profile(), kDevice, kTime, snapshot);
  EXPECT_EQ(message["data_id"].asUInt(), 7U);
  // "ts" is the round's time in seconds since the epoch, while "time" is a text that depends on
  // the zone.
  EXPECT_EQ(message["ts"].asInt64(), kTime.seconds);
  const Json::Value& values = message["values"];
  // Four numbers and the power state.
  EXPECT_EQ(values.size(), 5U);  // no Chinese key, no alarm among the values
  EXPECT_EQ(values["return_air_temperature"].asDouble(), 23.1);
  EXPECT_EQ(values["supply_voltage"].asDouble(), 220.5);
  EXPECT_EQ(values["fan_running_time"].asDouble(), 3.5);
  // The type matters, not just the number: with 0 decimals the value must be an integer in the
  // JSON, 1234 and not 1234.0.
  EXPECT_TRUE(values["total_active_power"].isInt64());
  EXPECT_EQ(values["total_active_power"].asInt64(), 1234);
  EXPECT_EQ(values["power"].asString(), "on");
  // Active ones only, in the profile's order.
  ASSERT_EQ(message["alarms"].size(), 2U);
  EXPECT_EQ(message["alarms"][0].asString(), "floor_water_leak");
  EXPECT_EQ(message["alarms"][1].asString(), "fire_alarm");
  EXPECT_EQ(compact_json(values["return_air_temperature"]), "23.1");
}

// A text with no entry in the profile's states, the last case here, must come out as "invalid"
// instead of being passed on or dropped.
TEST(ProfiledValues, EachPowerTextHasItsIdAndAnUnknownOneIsInvalid) {
  const struct {
    const char* text;
    const char* id;
  } cases[] = {{"开机", "on"}, {"关机", "off"}, {"无效值", "invalid"}, {"其他", "invalid"}};
  for (const auto& c : cases) {
    Json::Value snapshot = snapshot_of_a_round();
    snapshot["开关机"] = c.text;
    EXPECT_EQ(profiled_values(small_profile(), kDevice, kTime, snapshot)["values"]["power"], c.id)
        << c.text;
  }
}

TEST(ProfiledValues, ADeviceWithoutADocumentHasTimeButNoValuesOrAlarms) {
  const Json::Value message = profiled_values(small_profile(), kDevice, kTime, Json::Value());
  EXPECT_TRUE(message["values"].isObject());
  EXPECT_TRUE(message["values"].empty());
  EXPECT_TRUE(message["alarms"].isArray());
  EXPECT_TRUE(message["alarms"].empty());
  // Checked for presence alone, because its text depends on the zone of the machine; the next test
  // fixes the zone and checks the form.
  EXPECT_FALSE(message["time"].asString().empty());
}

// A POSIX rule counts hours west of Greenwich as positive, the reverse of ISO 8601. CET-1 is thus
// one hour ahead and gives +01:00, and NST3:30 is behind: 10:00:05 less 3:30 is 06:30:05 with
// -03:30.
TEST(ProfiledValues, TimeIsLocalIso8601WithTheZonesOffset) {
  const struct {
    const char* zone;
    const char* text;
  } cases[] = {
      {"UTC0", "2025-12-18T10:00:05+00:00"},
      {"CET-1", "2025-12-18T11:00:05+01:00"},
      {"NST3:30", "2025-12-18T06:30:05-03:30"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the previous zone is put back before the next one is set.
    const ZoneSet zone(c.zone);
    EXPECT_EQ(iso8601_local(1766052005), c.text) << c.zone;
  }
}

}  // namespace

namespace {

std::shared_ptr<const DeviceProfile> shipped_profile() {
  // Read on the first call and shared by the tests after that; it is const, so no test can change
  // it for another.
  static const auto profile =
      std::make_shared<const DeviceProfile>(read_device_profile(KR40_PROFILE_PATH));
  return profile;
}

// A document as the unit's plug-in writes it for a round: every value of the
// profile (a word over its register's divisor, in single precision, widened),
// the power state, each alarm input as its text and in "AlertArray".
Json::Value document_of(const DeviceProfile& profile, std::mt19937& random) {
  Json::Value document(Json::objectValue);
  for (const ProfileValue& value : profile.values) {
    if (value.is_number()) {
      // A register holds 16 bits, so the word runs from 0 to 65535.
      const float word = static_cast<float>(random() % 65536);
      // The divisor follows the decimals: 0 gives 1, 1 gives 10, anything else gives 100. A word
      // of 231 with one decimal becomes 23.1.
      const float divisor = value.decimals == 0 ? 1.0F : value.decimals == 1 ? 10.0F : 100.0F;
      document[value.key] = static_cast<double>(word / divisor);
    } else {
      // The first of the pair is the word used in the document, the second the id that is sent.
      document[value.key] = value.states[random() % value.states.size()].first;
    }
  }
  for (const ProfileAlarm& alarm : profile.alarms) {
    // About one alarm in four is active, so a document has a mix of both states.
    const bool active = random() % 4 == 0;
    document[alarm.key] = active ? "告警" : "正常";
    document["AlertArray"][alarm.key] = active;
  }
  document["更新时间"] = "2025-12-18 10:0:5";
  return document;
}

}  // namespace

// The page renders a unit's values from the round's values the core took;
// its answer is the text it gave when it kept the document's own tree.
TEST(RoundValuesTaken, ThePagesFormIsTheDocumentsOwnText) {
  const auto profile = shipped_profile();
  // A fixed seed and one generator passed by reference: the documents differ from each other but
  // are the same on each run, so a failure can be repeated.
  std::mt19937 random(18);
  // The parameter is a plain function pointer, so the changes passed in must be lambdas that
  // capture nothing.
  const auto changed = [&](void (*change)(Json::Value&)) {
    Json::Value document = document_of(*profile, random);
    change(document);
    return document;
  };
  const struct {
    const char* what;
    Json::Value document;
  } cases[] = {
      {"a round", document_of(*profile, random)},
      {"another round", document_of(*profile, random)},
      {"a power text the profile does not know",
       changed([](Json::Value& d) { d["开关机"] = "其他"; })},
      {"a number missing, another not a number", changed([](Json::Value& d) {
         d.removeMember("回风温度当前值");
         d["当前电源电压"] = "---";
       })},
      {"no alarm inputs", changed([](Json::Value& d) { d.removeMember("AlertArray"); })},
      {"an alarm input missing",
       changed([](Json::Value& d) { d["AlertArray"].removeMember("火警故障"); })},
      {"no document", Json::Value()},
  };
  for (const auto& c : cases) {
    const RoundValues taken = take_round_values(profile, kTime, c.document);
    // Same device, time and document on both sides; just the route differs, through the taken
    // values or straight from the document. Comparing the texts also catches a difference in
    // number form.
    EXPECT_EQ(compact_json(round_values(kDevice, taken)),
              compact_json(round_values(kDevice, kTime, c.document)))
        << c.what;
    // power_state has one form for each source, and the two must agree, also for an unknown power
    // text and for no document.
    EXPECT_EQ(power_state(taken), power_state(c.document)) << c.what;
  }
}

TEST(RoundValuesTaken, EachSlotIsTheProfilesValueOrAlarm) {
  const auto profile = shipped_profile();
  Json::Value document(Json::objectValue);
  document["回风温度当前值"] = static_cast<double>(231.0F / 10.0F);
  document["开关机"] = "关机";
  document["AlertArray"]["火警故障"] = true;
  document["AlertArray"]["地面漏水报警"] = false;
  const RoundValues taken = take_round_values(profile, kTime, document);
  // The slots are indexed below, so a wrong size has to stop the test here.
  ASSERT_EQ(taken.numbers.size(), profile->values.size());
  ASSERT_EQ(taken.alarms.size(), profile->alarms.size());
  EXPECT_EQ(taken.time.text, kTime.text);
  const auto value_slot = [&](const char* key) {
    // The lookup returns a pointer into the profile's own vector, so the distance from its start
    // is the slot. The key must exist in the profile, since a null pointer would give a
    // meaningless distance.
    return static_cast<std::size_t>(profile->value_by_key(key) - profile->values.data());
  };
  const auto alarm_slot = [&](const char* key) {
    return static_cast<std::size_t>(profile->alarm_by_key(key) - profile->alarms.data());
  };
  // The number is kept as the document had it; rounding to the profile's decimals comes when a
  // message is made.
  EXPECT_EQ(taken.numbers[value_slot("回风温度当前值")], static_cast<double>(231.0F / 10.0F));
  // NaN marks a number the document did not show. It is unequal even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(taken.numbers[value_slot("当前电源电压")]));  // not shown
  ASSERT_NE(taken.text(value_slot("开关机")), nullptr);
  EXPECT_EQ(*taken.text(value_slot("开关机")), "关机");
  EXPECT_EQ(taken.alarms[alarm_slot("火警故障")], RoundValues::Input::active);
  EXPECT_EQ(taken.alarms[alarm_slot("地面漏水报警")], RoundValues::Input::inactive);
  // An input missing from the document is told apart from one that is inactive.
  EXPECT_EQ(taken.alarms[alarm_slot("过滤网堵")], RoundValues::Input::not_shown);
  // Missing numbers are left out, not sent as null or NaN, and the members come in the sorted
  // order in which Json::Value keeps its keys.
  EXPECT_EQ(compact_json(profiled_values(kDevice, taken)["values"]),
            R"({"power":"off","return_air_temperature":23.1})");
  EXPECT_EQ(compact_json(profiled_values(kDevice, taken)["alarms"]), R"(["fire_alarm"])");
}

// The values message kept per thread and profile, round after round: members
// that vanish, come back and change, two devices and two profiles in turn,
// the second moving on; each text is the message made anew.
TEST(ProfiledValuesKept, EachRoundIsTheTextOfTheMessageMadeAnew) {
  const auto shipped = shipped_profile();
  const auto small = std::make_shared<const DeviceProfile>(small_profile());
  // Differs from kDevice in its data_id, so a text left over from the other device would show.
  const DeviceRef other{8, "kr40", "tcp:127.0.0.1:1503", 2, "device 8"};
  std::mt19937 random(25);
  const auto changed = [&](void (*change)(Json::Value&)) {
    Json::Value document = document_of(*shipped, random);
    change(document);
    return document;
  };
  // Full rounds stand between the poor ones, so a member that was missing has to come back and a
  // stale one has to go. The null document in the middle empties the message altogether.
  const Json::Value rounds[] = {
      document_of(*shipped, random),
      changed([](Json::Value& d) {
        d.removeMember("回风温度当前值");
        d["当前电源电压"] = "---";
        d["开关机"] = "其他";
      }),
      changed([](Json::Value& d) { d.removeMember("AlertArray"); }),
      Json::Value(),
      document_of(*shipped, random),
      changed([](Json::Value& d) { d.removeMember("开关机"); }),
      document_of(*shipped, random),
  };
  std::time_t seconds = kTime.seconds;
  for (const Json::Value& document : rounds) {
    for (const auto& profile : {shipped, small}) {
      // The device changes innermost and the profile around it, so consecutive calls keep
      // switching what the kept message belongs to.
      for (const DeviceRef* device : {&kDevice, &other}) {
        const RoundValues taken = take_round_values(profile, RoundTime{seconds, ""}, document);
        EXPECT_EQ(profiled_values_json(*device, taken),
                  compact_json(profiled_values(*device, taken)))
            << compact_json(document);
      }
    }
    // The time moves for each document, so a kept time text from the round before would not match.
    seconds += 1;
  }
}
