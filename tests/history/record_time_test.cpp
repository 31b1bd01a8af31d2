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
      {{2028, 2, 29, 23, 5, 7}, 1835478307, "2028-02-29 23:05:07"},
      {{2026, 2, 29, 0, 0, 0}, std::nullopt, ""},  // no such day
      {{2026, 13, 1, 0, 0, 0}, std::nullopt, ""},
      {{2026, 12, 0, 0, 0, 0}, std::nullopt, ""},
      {{2026, 12, 18, 24, 0, 0}, std::nullopt, ""},
      {{0, 0, 0, 0, 0, 0}, std::nullopt, ""},  // never stamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto record = make_record(1, c.stamp);
    const auto time = record_time(record.data(), record.size());
    ASSERT_EQ(time.has_value(), c.seconds.has_value());
    if (!time) continue;
    EXPECT_EQ(time->seconds, *c.seconds);
    EXPECT_EQ(time->text, c.text);
  }
  EXPECT_FALSE(record_time(nullptr, 6));
}

TEST_F(RecordTime, TakesLocalTimesAsTheQueriesGiveThem) {
  struct Case {
    const char* text;
    std::int64_t from;  // relative to kBase's day, 2026-12-18 00:00:00
    std::int64_t to;
  };
  const std::int64_t day = kBase - 10 * 3600;
  const Case cases[] = {
      {"2026-12-18", 0, 86399},
      {"2026-12-18 10:00", 36000, 36059},
      {"2026-12-18T10:00", 36000, 36059},
      {"2026-12-18 10:00:05", 36005, 36005},
      {"2026-12-31", 13 * 86400, 14 * 86400 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_local_time(c.text, false) - day, c.from);
    EXPECT_EQ(parse_local_time(c.text, true) - day, c.to);
  }
  for (const char* wrong : {"yesterday", "2026-12-18 10", "2026-12-18 10:00:00Z", "2026-2-1",
                            "2026-02-30", "2026-12-18 25:00", "18.12.2026", ""}) {
    SCOPED_TRACE(wrong);
    EXPECT_THROW(parse_local_time(wrong, false), std::invalid_argument);
  }
  EXPECT_EQ(local_time_text(kBase + 61), "2026-12-18 10:01:01");
}

}  // namespace
