#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/record_time.h"
#include "tests/history/history_fixture.h"

namespace {

using RecordTime = HistoryTest;

TEST_F(RecordTime, ReadsTheStampAtTheRecordsEnd) {
  struct Case {
    Stamp stamp;
    std::optional<std::int64_t> seconds;  // none: no time
    const char* text;
  };
  const Case cases[] = {
      {{2026, 12, 18, 10, 0, 0}, kBase, "2026-12-18 10:00:00"},
      {{2026, 12, 18, 9, 59, 59}, kBase - 1, "2026-12-18 09:59:59"},
      {{2026, 12, 18, 10, 0, 59}, kBase + 59, "2026-12-18 10:00:59"},
      {{2026, 12, 18, 10, 0, 60}, kBase + 60, "2026-12-18 10:00:60"},  // a leap second
      {{2028, 2, 29, 23, 5, 7}, 1835478307, "2028-02-29 23:05:07"},
      {{2026, 2, 29, 0, 0, 0}, std::nullopt, ""},  // no such day
      {{2026, 13, 1, 0, 0, 0}, std::nullopt, ""},
      {{2026, 12, 0, 0, 0, 0}, std::nullopt, ""},
      {{2026, 12, 18, 24, 0, 0}, std::nullopt, ""},
      {{0, 0, 0, 0, 0, 0}, std::nullopt, ""},  // never stamped
  };
  // One clock for every case, each twice: what it keeps of the minute before
  // never shows in the next.
  RecordClock clock;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const auto record = make_record(1, c.stamp);
      for (const auto& time : {record_time(record.data(), record.size()),
                               clock.time_of(record.data(), record.size())}) {
        ASSERT_EQ(time.has_value(), c.seconds.has_value());
        if (!time) continue;
        EXPECT_EQ(time->seconds, *c.seconds);
        EXPECT_EQ(time->text, c.text);
      }
    }
  }
  EXPECT_FALSE(record_time(nullptr, 6));
}

// The queries' local times as the database keeps time.
TEST_F(RecordTime, GivesARangeOfLocalTimesInSeconds) {
  struct Case {
    const char* from;
    const char* to;
    std::int64_t first;  // relative to 2026-12-18 00:00:00
    std::int64_t last;
  };
  const std::int64_t day = kBase - 10 * 3600;
  const Case cases[] = {
      {"2026-12-18", "2026-12-18", 0, 86399},
      {"2026-12-18 10:00", "2026-12-18 10:00", 36000, 36059},
      {"2026-12-18T10:00:05", "2026-12-18 10:00:05", 36005, 36005},
      {"2026-12-18", "2026-12-31", 0, 14 * 86400 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
    TimeRange range;
    range.from = parse_local_time(c.from, false);
    range.to = parse_local_time(c.to, true);
    const auto [first, last] = range_seconds(range);
    EXPECT_EQ(first - day, c.first);
    EXPECT_EQ(last - day, c.last);
  }
  const auto [first, last] = range_seconds(TimeRange{});
  EXPECT_EQ(first, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(last, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(local_time_text(kBase + 61), "2026-12-18 10:01:01");
}

// A day the month does not have is no time, not the first days of the next.
TEST_F(RecordTime, RefusesADayTheMonthDoesNotHave) {
  const struct {
    const char* text;
    bool parses;
  } cases[] = {
      {"2026-02-28", true},          {"2026-02-29", false}, {"2024-02-29", true},
      {"2100-02-29", false},         {"2000-02-29", true},  {"2026-04-31", false},
      {"2026-12-31 23:59:59", true}, {"2026-00-10", false}, {"2026-12-00", false},
  };
  for (const auto& c : cases) {
    bool parsed = true;
    try {
      parse_local_time(c.text, false);
    } catch (const std::invalid_argument&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.parses) << c.text;
  }
}

}  // namespace
