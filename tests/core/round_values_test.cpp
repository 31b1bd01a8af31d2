#include "core/round_values.h"

#include <gtest/gtest.h>

namespace {

const DeviceRef kDevice{7, "kr40", "tcp:127.0.0.1:1502", 1, "device 7"};
const RoundTime kTime{1766052005, "2025-12-18 10:00:05"};

Json::Value snapshot_of_a_round() {
  Json::Value snapshot(Json::objectValue);
  snapshot["回风温度当前值"] = static_cast<double>(231.0F / 10.0F);  // 23.100000381469727
  snapshot["当前电源电压"] = static_cast<double>(22050.0F / 100.0F);
  snapshot["开关机"] = "开机";
  snapshot["火警故障"] = "告警";
  snapshot["地面漏水报警"] = "正常";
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
  EXPECT_EQ(values["回风温度当前值"].asDouble(), 23.1);
  EXPECT_EQ(values["当前电源电压"].asDouble(), 220.5);
  EXPECT_EQ(values["开关机"].asString(), "开机");
  EXPECT_TRUE(values["火警故障"].isBool());
  EXPECT_TRUE(values["火警故障"].asBool());
  EXPECT_FALSE(values["地面漏水报警"].asBool());
  // The round's time is the message's own; the document's text is not a value.
  EXPECT_FALSE(values.isMember("更新时间"));
  EXPECT_FALSE(values.isMember("AlertArray"));
  EXPECT_EQ(values.size(), 5U);
}

TEST(RoundValues, RenderedWithoutFloatNoiseOrEscapes) {
  const std::string text = compact_json(round_values(kDevice, kTime, snapshot_of_a_round()));
  EXPECT_NE(text.find("\"回风温度当前值\":23.1,"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(RoundValues, AnAlarmInputIsABooleanEvenBesideANumberOfItsName) {
  Json::Value snapshot;
  snapshot["过滤网堵"] = 1.0;
  snapshot["AlertArray"]["过滤网堵"] = 1;  // not a boolean in the document
  snapshot["AlertArray"]["火警故障"] = false;
  const Json::Value values = round_values(kDevice, kTime, snapshot)["values"];
  EXPECT_TRUE(values["过滤网堵"].isBool());
  EXPECT_TRUE(values["过滤网堵"].asBool());
  EXPECT_FALSE(values["火警故障"].asBool());
  EXPECT_EQ(values.size(), 2U);
}

TEST(RoundValues, ADeviceWithoutADocumentHasNoValues) {
  const Json::Value message = round_values(kDevice, kTime, Json::Value());
  EXPECT_TRUE(message["values"].isObject());
  EXPECT_TRUE(message["values"].empty());
}

}  // namespace
