#include <ctime>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/round_time.h"

namespace {

std::vector<unsigned char> record_stamped(const std::vector<unsigned char>& stamp) {
  std::vector<unsigned char> record(kRoundTimeAt + stamp.size(), 0xAA);
  for (std::size_t i = 0; i < stamp.size(); ++i) record[kRoundTimeAt + i] = stamp[i];
  return record;
}

TEST(RoundTime, IsTheRecordsOwnStampInLocalTime) {
  // 2026-12-18 10:00:05: the year low byte first.
  const auto record = record_stamped({0xEA, 0x07, 12, 18, 10, 0, 5});
  const RoundTime time = record_time(record.data(), record.size()).value();
  EXPECT_EQ(time.text, "2026-12-18 10:00:05");
  std::tm local{};
  ASSERT_NE(localtime_r(&time.seconds, &local), nullptr);
  EXPECT_EQ(local.tm_year + 1900, 2026);
  EXPECT_EQ(local.tm_mon + 1, 12);
  EXPECT_EQ(local.tm_mday, 18);
  EXPECT_EQ(local.tm_hour, 10);
  EXPECT_EQ(local.tm_min, 0);
  EXPECT_EQ(local.tm_sec, 5);
}

TEST(RoundTime, TwoRecordsASecondApartAreASecondApart) {
  const auto first = record_stamped({0xE8, 0x07, 2, 29, 23, 59, 59});
  const auto second = record_stamped({0xE8, 0x07, 3, 1, 0, 0, 0});
  const RoundTime a = record_time(first.data(), first.size()).value();
  const RoundTime b = record_time(second.data(), second.size()).value();
  EXPECT_EQ(a.text, "2024-02-29 23:59:59");
  EXPECT_EQ(b.text, "2024-03-01 00:00:00");
  EXPECT_EQ(b.seconds - a.seconds, 1);
}

// One clock over a run of records, each read once or twice as the core reads
// it, tells what a fresh reading of each record tells.
TEST(RoundTime, AClockOverManyRecordsTellsEachAsAFreshReadingDoes) {
  struct Case {
    std::vector<unsigned char> stamp;
    const char* text;
  };
  const Case cases[] = {
      {{0xEA, 0x07, 12, 18, 10, 0, 5}, "2026-12-18 10:00:05"},
      {{0xEA, 0x07, 12, 18, 10, 0, 5}, "2026-12-18 10:00:05"},  // the same again
      {{0xEA, 0x07, 12, 18, 10, 0, 6}, "2026-12-18 10:00:06"},  // the same minute
      {{0xEA, 0x07, 12, 18, 11, 0, 6}, "2026-12-18 11:00:06"},  // another hour, same seconds
      {{0xEA, 0x07, 1, 2, 3, 4, 5}, "2026-01-02 03:04:05"},
      // A 32-bit time_t (the unit's) holds no such year: no time there either.
      {{0x10, 0x27, 1, 1, 0, 0, 0}, sizeof(std::time_t) > 4 ? "10000-01-01 00:00:00" : nullptr},
      {{0xEA, 0x07, 2, 30, 0, 0, 0}, nullptr},  // no such day
      {{0xEA, 0x07, 1, 2, 3, 4, 5}, "2026-01-02 03:04:05"},
  };
  RecordClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no date");
    const auto record = record_stamped(c.stamp);
    for (int reading = 0; reading < 2; ++reading) {
      const std::optional<RoundTime> time = clock.time_of(record.data(), record.size());
      const std::optional<RoundTime> fresh = record_time(record.data(), record.size());
      ASSERT_EQ(time.has_value(), c.text != nullptr);
      ASSERT_EQ(fresh.has_value(), c.text != nullptr);
      if (!time) continue;
      EXPECT_EQ(time->text, c.text);
      EXPECT_EQ(fresh->text, c.text);
      EXPECT_EQ(time->seconds, fresh->seconds);
    }
  }
}

TEST(RoundTime, ARecordTooShortForAStampHasNone) {
  auto record = record_stamped({0xEA, 0x07, 12, 18, 10, 0, 5});
  record.pop_back();
  EXPECT_FALSE(record_time(record.data(), record.size()).has_value());
}

}  // namespace
