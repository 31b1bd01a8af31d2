#include "mqtt/mqtt_messages.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control_command.h"
#include "core/round_values.h"
#include "tests/support/json_text.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const DeviceRef kDevice{5, "kr40", "tcp:127.0.0.1:1502", 1, "device 5"};
const RoundTime kTime{1766052005, "2025-12-18 10:00:05"};

TEST(Topics, UnderThePrefix) {
  const Topics topics("site-7/kr40");
  EXPECT_EQ(topics.host_state(), "site-7/kr40/host/state");
  EXPECT_EQ(topics.state(5), "site-7/kr40/5/state");
  EXPECT_EQ(topics.values(5), "site-7/kr40/5/values");
  EXPECT_EQ(topics.alarms(4294967295U), "site-7/kr40/4294967295/alarms");
  EXPECT_EQ(topics.commands(), "site-7/kr40/+/command");
  EXPECT_EQ(topics.plain_commands(), "site-7/kr40/+/set/+");
  EXPECT_EQ(topics.profile(5), "site-7/kr40/5/profile");
  EXPECT_EQ(topics.set(5, "power"), "site-7/kr40/5/set/power");
  EXPECT_EQ(topics.result(5), "site-7/kr40/5/command/result");
}

TEST(Topics, APlainRequestNamesItsDeviceAndCommand) {
  const Topics topics("kr40");
  const struct {
    const char* topic;
    std::optional<unsigned> data_id;
    std::optional<std::string> plain;
  } cases[] = {
      {"kr40/5/set/power", 5U, "power"},
      {"kr40/5/set/temperature_setpoint", 5U, "temperature_setpoint"},
      {"kr40/5/command", 5U, std::nullopt},
      {"kr40/5/set/", std::nullopt, std::nullopt},
      {"kr40/5/set/power/x", std::nullopt, std::nullopt},
      {"kr40/05/set/power", std::nullopt, std::nullopt},
      {"kr40/5/get/power", std::nullopt, std::nullopt},
      {"other/5/set/power", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto request = topics.request(c.topic);
    ASSERT_EQ(request.has_value(), c.data_id.has_value()) << c.topic;
    if (!request) continue;
    EXPECT_EQ(request->data_id, *c.data_id) << c.topic;
    EXPECT_EQ(request->plain, c.plain) << c.topic;
  }
}

struct RequestTopic {
  const char* topic;
  std::optional<unsigned> data_id;
};

TEST(Topics, ARequestNamesItsDeviceAsTheHostWritesIt) {
  const Topics topics("kr40");
  const RequestTopic cases[] = {
      {"kr40/5/command", 5U},
      {"kr40/4294967295/command", 4294967295U},
      {"kr40/0/command", 0U},
      {"kr40/05/command", std::nullopt},
      {"kr40/4294967296/command", std::nullopt},
      {"kr40/x/command", std::nullopt},
      {"kr40//command", std::nullopt},
      {"kr40/5/command/result", std::nullopt},
      {"other/5/command", std::nullopt},
      {"kr40/5/values", std::nullopt},
  };
  for (const RequestTopic& c : cases) {
    EXPECT_EQ(topics.command_device(c.topic), c.data_id) << c.topic;
  }
}

const DeviceProfile& shipped_profile() {
  static const DeviceProfile profile = read_device_profile(KR40_PROFILE_PATH);
  return profile;
}

TEST(AlarmPayload, CarriesCodeCategoryNameIdEventAndTheRoundsTime) {
  const AlarmEvent begin{kDevice, true, "601230A04001", "精密空调", "火警故障", kTime};
  const Json::Value message = parse_json(alarm_payload(begin, &shipped_profile()));
  EXPECT_EQ(message["data_id"].asUInt(), 5U);
  EXPECT_EQ(message["event"].asString(), "begin");
  EXPECT_EQ(message["code"].asString(), "601230A04001");
  EXPECT_EQ(message["category"].asString(), "精密空调");
  EXPECT_EQ(message["name"].asString(), "火警故障");
  EXPECT_EQ(message["id"].asString(), "fire_alarm");
  EXPECT_EQ(message["english"].asString(), "Fire alarm");
  EXPECT_EQ(message["time"].asString(), iso8601_local(kTime.seconds));
  EXPECT_EQ(message["ts"].asInt64(), kTime.seconds);
  EXPECT_EQ(message.size(), 9U);
  AlarmEvent end = begin;
  end.begin = false;
  EXPECT_EQ(parse_json(alarm_payload(end))["event"].asString(), "end");
  // No profile, or a name it does not know: no id.
  EXPECT_FALSE(parse_json(alarm_payload(end)).isMember("id"));
  end.name = "其他";
  EXPECT_FALSE(parse_json(alarm_payload(end, &shipped_profile())).isMember("id"));
  // UTF-8 as it is, not escaped.
  EXPECT_THAT(alarm_payload(begin), HasSubstr("火警故障"));
}

TEST(AlarmPayload, TheCoresNameGoesFirstAndAnEndCarriesItsDuration) {
  AlarmEvent end{kDevice, false, "HOST-LINK-01", "主机告警", "通讯中断", kTime};
  end.identity = {"communication_lost", "communication lost"};
  end.duration_s = 65;
  const Json::Value message = parse_json(alarm_payload(end, &shipped_profile()));
  EXPECT_EQ(message["id"].asString(), "communication_lost");
  EXPECT_EQ(message["english"].asString(), "communication lost");
  EXPECT_EQ(message["duration_s"].asInt(), 65);
  EXPECT_FALSE(parse_json(alarm_payload(AlarmEvent{kDevice, true, "X", "c", "n", kTime}))
                   .isMember("duration_s"));
}

TEST(AlarmPayload, AnAcknowledgementSaysWhenAndUnderWhichName) {
  const RoundTime at{kTime.seconds + 115, "2025-12-18 10:02:00"};
  const ActiveAlarm alarm{"601230A04001", "精密空调",
                          "火警故障",     {"fire_alarm", "Fire alarm"},
                          kTime,          AlarmAck{at, "shift-a"}};
  const Json::Value message = parse_json(alarm_ack_payload(AlarmAckEvent{kDevice, alarm}));
  EXPECT_EQ(message["event"].asString(), "acknowledged");
  EXPECT_EQ(message["time"].asString(), iso8601_local(at.seconds));
  EXPECT_EQ(message["ts"].asInt64(), at.seconds);
  EXPECT_EQ(message["since"].asString(), iso8601_local(kTime.seconds));
  EXPECT_EQ(message["by"].asString(), "shift-a");
  EXPECT_EQ(message["code"].asString(), "601230A04001");
  EXPECT_EQ(message["id"].asString(), "fire_alarm");
}

TEST(ActiveAlarmsPayload, SaysWhetherTheSetIsKnownAndAsOfWhen) {
  const ActiveAlarm alarm{"601230A04001", "精密空调",  "火警故障", {"fire_alarm", "Fire alarm"},
                          kTime,          std::nullopt};
  for (const bool known : {true, false}) {
    const Json::Value message =
        parse_json(active_alarms_payload(kDevice, AlarmSet{known, kTime, {alarm}}));
    EXPECT_EQ(message["known"].asBool(), known);
    EXPECT_EQ(message["as_of"].asString(), iso8601_local(kTime.seconds));
    ASSERT_EQ(message["alarms"].size(), 1U);
    EXPECT_EQ(message["alarms"][0]["english"].asString(), "Fire alarm");
    EXPECT_FALSE(message["alarms"][0]["acknowledged"].asBool());
  }
  const Json::Value none = parse_json(active_alarms_payload(kDevice, AlarmSet{}));
  EXPECT_FALSE(none["known"].asBool());
  EXPECT_TRUE(none["as_of"].isNull());
  EXPECT_TRUE(none["alarms"].isArray() && none["alarms"].empty());
}

TEST(PowerPayload, CarriesTheStateWhoSwitchedAndTheRoundsTime) {
  struct Case {
    PowerEvent event;
    bool on;
    const char* by;
  };
  const Case cases[] = {
      {{kDevice, "关机", false, false, kTime}, false, "unit"},
      {{kDevice, "开机", true, true, kTime}, true, "command"},
  };
  for (const Case& c : cases) {
    const Json::Value message = parse_json(power_payload(c.event));
    EXPECT_EQ(message["data_id"].asUInt(), 5U);
    EXPECT_EQ(message["power"].asString(), c.event.state);
    EXPECT_EQ(message["on"].asBool(), c.on);
    EXPECT_EQ(message["by"].asString(), c.by);
    EXPECT_EQ(message["time"].asString(), iso8601_local(kTime.seconds));
    EXPECT_EQ(message["ts"].asInt64(), kTime.seconds);
    EXPECT_EQ(message.size(), 6U);
    EXPECT_THAT(power_payload(c.event), HasSubstr(c.event.state));
  }
  EXPECT_EQ(Topics("site").power(5), "site/5/power");
}

TEST(ValuesPayload, IsTheRoundsValuesByTheProfilesIds) {
  Json::Value snapshot;
  snapshot["回风温度当前值"] = static_cast<double>(231.0F / 10.0F);
  snapshot["开关机"] = "开机";
  snapshot["AlertArray"]["火警故障"] = true;
  const auto profile = std::make_shared<const DeviceProfile>(shipped_profile());
  const RoundEvent event{
      kDevice,
      kTime,
      nullptr,
      0,
      std::chrono::milliseconds(12),
      std::make_shared<const RoundValues>(take_round_values(profile, kTime, snapshot))};
  const std::string payload = values_payload(event, shipped_profile());
  EXPECT_EQ(payload, compact_json(profiled_values(shipped_profile(), kDevice, kTime, snapshot)));
  EXPECT_THAT(payload, HasSubstr(R"("return_air_temperature":23.1)"));
  EXPECT_THAT(payload, HasSubstr(R"("alarms":["fire_alarm"])"));
}

TEST(ProfilePayload, NamesEveryIdWithItsUnitAndEachCommandsTopic) {
  const Topics topics("site-7/kr40");
  const Json::Value message = parse_json(profile_payload(kDevice, shipped_profile(), topics));
  EXPECT_EQ(message["data_id"].asUInt(), 5U);
  EXPECT_TRUE(message["label"].isNull());  // the site gave none
  DeviceRef labelled = kDevice;
  labelled.given_label = "CRAC-1 hall A";
  EXPECT_EQ(parse_json(profile_payload(labelled, shipped_profile(), topics))["label"].asString(),
            "CRAC-1 hall A");
  EXPECT_EQ(message["model"].asString(), "KR40");
  ASSERT_EQ(message["values"].size(), shipped_profile().values.size());
  ASSERT_EQ(message["alarms"].size(), shipped_profile().alarms.size());
  for (const ProfileValue& value : shipped_profile().values) {
    EXPECT_EQ(message["values"][value.id]["name"].asString(), value.name) << value.id;
    EXPECT_EQ(message["values"][value.id]["unit"].asString(), value.unit) << value.id;
  }
  const Json::Value& temperature = message["values"]["return_air_temperature"];
  EXPECT_EQ(temperature["unit"].asString(), "°C");
  EXPECT_EQ(temperature["decimals"].asInt(), 1);
  EXPECT_EQ(message["values"]["power"]["states"].size(), 3U);
  EXPECT_EQ(message["alarms"]["compressor_2_overload"]["category"].asString(), "compressor");
  const Json::Value& setpoint = message["commands"]["temperature_setpoint"];
  EXPECT_EQ(setpoint["topic"].asString(), "site-7/kr40/5/set/temperature_setpoint");
  EXPECT_EQ(setpoint["min"].asDouble(), 0);
  EXPECT_EQ(setpoint["max"].asDouble(), 50);
  EXPECT_EQ(message["commands"]["power"]["payloads"].size(), 2U);
}

TEST(PlainRequests, BecomeTheCommandLinesWordsOrSayWhatIsWrong) {
  const struct {
    const char* command;
    const char* payload;
    std::vector<std::string> words;  // empty: refused
    const char* error;
  } cases[] = {
      {"power", "ON", {"on"}, ""},
      {"power", "OFF", {"off"}, ""},
      {"power", "on", {}, "set/power: takes \"OFF\" or \"ON\""},
      {"power", "ON ", {}, "set/power: takes"},
      {"temperature_setpoint", "24.5", {"temperature", "24.5"}, ""},
      {"humidity_setpoint", "45", {"humidity", "45"}, ""},
      {"reboot", "1", {}, "set/reboot: the device has no such command; it has power, "},
      {"", "1", {}, "the device has no such command"},
  };
  for (const auto& c : cases) {
    const CommandRequest request = parse_plain_request(c.command, c.payload, shipped_profile());
    EXPECT_TRUE(request.id.isNull());
    if (c.words.empty()) {
      EXPECT_THAT(request.error, HasSubstr(c.error)) << c.command << " " << c.payload;
      EXPECT_TRUE(request.words.empty());
    } else {
      EXPECT_EQ(request.error, "") << c.command << " " << c.payload;
      EXPECT_THAT(request.words, ElementsAreArray(c.words));
      EXPECT_NO_THROW(parse_control(request.words));
    }
  }
}

TEST(ResultPayload, IdResultAndReason) {
  const Json::Value message = parse_json(result_payload(Json::Value("42"), 3, "the unit said no"));
  EXPECT_EQ(message["id"].asString(), "42");
  EXPECT_EQ(message["result"].asInt(), 3);
  EXPECT_EQ(message["reason"].asString(), "the unit said no");
  EXPECT_EQ(message.size(), 3U);
  EXPECT_TRUE(parse_json(result_payload(Json::Value(), -1, "x"))["id"].isNull());
}

}  // namespace
