#include <chrono>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vornhost/device_stats.h"

namespace {

using ::testing::HasSubstr;
using Clock = DeviceStats::Clock;
using std::chrono::milliseconds;

const Clock::time_point t0{};

TEST(DeviceCounters, OfflineAfterThreeRoundsInARowThatDidNotCompleteAndBackWithTheNext) {
  DeviceStats stats;
  EXPECT_EQ(stats.round_started(t0), std::nullopt);
  EXPECT_EQ(stats.round_completed(t0 + milliseconds(80)), std::nullopt);  // already online
  // Three rounds that never complete; each is abandoned by the next start.
  EXPECT_EQ(stats.round_started(t0 + milliseconds(1000)), std::nullopt);
  EXPECT_EQ(stats.round_started(t0 + milliseconds(2000)), std::nullopt);
  EXPECT_EQ(stats.round_started(t0 + milliseconds(3000)), std::nullopt);
  EXPECT_TRUE(stats.online());
  EXPECT_EQ(stats.round_started(t0 + milliseconds(4000)), std::optional<bool>(false));
  EXPECT_FALSE(stats.online());
  EXPECT_EQ(stats.round_started(t0 + milliseconds(5000)), std::nullopt);  // told once
  EXPECT_EQ(stats.round_completed(t0 + milliseconds(5090)), std::optional<bool>(true));
  EXPECT_TRUE(stats.online());
  EXPECT_EQ(stats.report(),
            "online; rounds: 2 completed, 4 abandoned; failed exchanges: 0 time-out, 0 CRC, "
            "0 exception, 0 other; last round: 90.0 ms");
}

TEST(DeviceCounters, AMissedRoundBetweenCompleteOnesKeepsTheDeviceOnline) {
  DeviceStats stats;
  for (int round = 0; round < 6; ++round) {
    stats.round_started(t0 + milliseconds(1000 * round));
    if (round % 3 != 2) stats.round_completed(t0 + milliseconds(1000 * round + 50));
  }
  stats.round_started(t0 + milliseconds(6000));
  EXPECT_TRUE(stats.online());
  EXPECT_THAT(stats.report(), HasSubstr("rounds: 4 completed, 2 abandoned"));
}

TEST(DeviceCounters, CountFailuresByKindAndTellTheFirstOfARun) {
  DeviceStats stats;
  EXPECT_TRUE(stats.exchange_failed(LinkError::timeout));
  EXPECT_FALSE(stats.exchange_failed(LinkError::timeout));
  EXPECT_FALSE(stats.exchange_failed(LinkError::crc));
  stats.exchange_done();
  EXPECT_TRUE(stats.exchange_failed(LinkError::exception));
  EXPECT_FALSE(stats.exchange_failed(LinkError::wrong_slave));
  EXPECT_FALSE(stats.exchange_failed(LinkError::io));
  EXPECT_THAT(stats.report(),
              HasSubstr("failed exchanges: 2 time-out, 1 CRC, 1 exception, 2 other; last round: "
                        "none"));
}

}  // namespace
