#include "mqtt/mqtt_messages.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/round_values.h"
#include "tests/support/json_text.h"

namespace {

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

TEST(AlarmPayload, CarriesCodeCategoryNameEventAndTheRoundsTime) {
  const AlarmEvent begin{kDevice, true, "601230A04001", "精密空调", "火警故障", kTime};
  const Json::Value message = parse_json(alarm_payload(begin));
  EXPECT_EQ(message["data_id"].asUInt(), 5U);
  EXPECT_EQ(message["event"].asString(), "begin");
  EXPECT_EQ(message["code"].asString(), "601230A04001");
  EXPECT_EQ(message["category"].asString(), "精密空调");
  EXPECT_EQ(message["name"].asString(), "火警故障");
  EXPECT_EQ(message["time"].asString(), "2025-12-18 10:00:05");
  EXPECT_EQ(message.size(), 6U);
  AlarmEvent end = begin;
  end.begin = false;
  EXPECT_EQ(parse_json(alarm_payload(end))["event"].asString(), "end");
  // UTF-8 as it is, not escaped.
  EXPECT_THAT(alarm_payload(begin), HasSubstr("火警故障"));
}

TEST(ValuesPayload, IsTheRoundsValuesObject) {
  Json::Value snapshot;
  snapshot["回风温度当前值"] = static_cast<double>(231.0F / 10.0F);
  snapshot["开关机"] = "开机";
  snapshot["AlertArray"]["火警故障"] = true;
  const RoundEvent event{kDevice, kTime, nullptr, 0, std::chrono::milliseconds(12), &snapshot};
  EXPECT_EQ(values_payload(event), compact_json(round_values(kDevice, kTime, snapshot)));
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
