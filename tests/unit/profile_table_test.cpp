// The shipped device profile against the snapshot's own table: the same keys
// in the same order, and each number's decimals what its divisor carries.
#include <cmath>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "kr40/snapshot_table.h"

namespace {

Json::Value shipped_profile() {
  std::ifstream in(KR40_PROFILE_PATH);
  Json::Value profile;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &profile, &errors)) << errors;
  return profile;
}

// 1 -> 0, 2 -> 1 (halves), 10 -> 1, 100 -> 2.
int decimals_of(float divisor) {
  int decimals = 0;
  for (float rest = divisor; rest > 1.0f; rest /= 10.0f) ++decimals;
  return decimals;
}

TEST(ProfileTable, NumbersFollowTheSnapshotTableWithItsPrecision) {
  const Json::Value values = shipped_profile()["values"];
  const std::size_t numbers = std::size(kr40::kNumberRows);
  ASSERT_EQ(values.size(), numbers + 1);  // and the power state last
  for (std::size_t i = 0; i < numbers; ++i) {
    const kr40::NumberRow& row = kr40::kNumberRows[i];
    const Json::Value& value = values[static_cast<Json::ArrayIndex>(i)];
    SCOPED_TRACE(row.key);
    EXPECT_EQ(value["key"].asString(), row.key);
    EXPECT_EQ(value["decimals"].asInt(), decimals_of(row.divisor));
  }
  EXPECT_EQ(values[static_cast<Json::ArrayIndex>(numbers)]["key"].asString(), "开关机");
}

TEST(ProfileTable, AlarmsFollowTheSnapshotTable) {
  const Json::Value alarms = shipped_profile()["alarms"];
  ASSERT_EQ(alarms.size(), std::size(kr40::kAlarmRows));
  for (Json::ArrayIndex i = 0; i < alarms.size(); ++i) {
    EXPECT_EQ(alarms[i]["key"].asString(), kr40::kAlarmRows[i].key) << i;
  }
}

}  // namespace
