// Alarm events that wait for the broker, kept in the history database.

#include "history/alarm_outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/history_store.h"
#include "tests/history/history_fixture.h"

namespace {

using KeptForTheBroker = HistoryTest;

std::vector<std::string> left_in(const std::string& path) {
  std::vector<std::string> out;
  const AlarmOutbox outbox(path);
  for (const AlarmOutbox::Waiting& w : outbox.left()) out.push_back(w.topic + " " + w.payload);
  return out;
}

TEST_F(KeptForTheBroker, WhatWasNotSentIsLeftForTheNextRunInOrder) {
  std::int64_t first = 0, second = 0, third = 0;
  {
    AlarmOutbox outbox(db);
    EXPECT_TRUE(outbox.left().empty());
    first = outbox.keep("site/5/alarms", "begin A");
    second = outbox.keep("site/5/alarms", "end A");
    third = outbox.keep("site/6/alarms", "begin B");
    outbox.sent(second);
    ASSERT_TRUE(outbox.flush(std::chrono::seconds(30)));
  }
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_THAT(left_in(db),
              ::testing::ElementsAre("site/5/alarms begin A", "site/6/alarms begin B"));
  // The next run's keys follow the last run's: the order holds across runs.
  {
    AlarmOutbox outbox(db);
    const std::int64_t next = outbox.keep("site/5/alarms", "begin C");
    EXPECT_GT(next, third);
    for (const AlarmOutbox::Waiting& w : outbox.left()) outbox.sent(w.key);
  }
  EXPECT_THAT(left_in(db), ::testing::ElementsAre("site/5/alarms begin C"));
}

TEST_F(KeptForTheBroker, SharesTheFileWithTheHistoryInEitherOrder) {
  {
    AlarmOutbox outbox(db);  // first: it makes the database
    outbox.keep("site/5/alarms", "begin A");
    HistoryStore store({db}, kRecordSize, quick());
    add(store, 5, make_record(5, stamp_after(0)));
    ASSERT_TRUE(store.flush(std::chrono::seconds(30)));
  }
  EXPECT_EQ(all_records(db, 5).size(), 1U);
  EXPECT_EQ(left_in(db).size(), 1U);
}

}  // namespace
