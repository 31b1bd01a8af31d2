#include "mqtt/outbox.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Kind = Outbox::Kind;

OutMessage message(const std::string& topic, const std::string& payload, int qos = 1) {
  return OutMessage{topic, payload, qos, false};
}

// Hands everything that may go, as the sink does, and returns the payloads.
std::vector<std::string> hand_all(Outbox& outbox, int& next_mid) {
  std::vector<std::string> payloads;
  while (auto taken = outbox.take()) {
    payloads.push_back(taken->message.payload);
    outbox.handed(next_mid++, taken->kind, taken->message.qos);
  }
  return payloads;
}

TEST(Outbox, ADevicesNewerValuesReplaceOnesNotYetSent) {
  Outbox outbox(10, 10, 10);
  EXPECT_FALSE(outbox.put_latest(Kind::values, message("kr40/1/values", "round 1")));
  EXPECT_FALSE(outbox.put_latest(Kind::values, message("kr40/2/values", "other device")));
  EXPECT_TRUE(outbox.put_latest(Kind::values, message("kr40/1/values", "round 2")));
  EXPECT_EQ(outbox.count(Kind::values), 2U);
  int mid = 1;
  // The device keeps its place in the order; only its content is newer.
  EXPECT_EQ(hand_all(outbox, mid), (std::vector<std::string>{"round 2", "other device"}));
  // Once handed over, a newer round queues anew rather than replacing.
  EXPECT_FALSE(outbox.put_latest(Kind::values, message("kr40/1/values", "round 3")));
}

TEST(Outbox, AlarmEventsKeepTheirOrderAndTheOldestGiveWayWhenFull) {
  Outbox outbox(3, 10, 10);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(outbox.put_queued(Kind::alarm, message("kr40/1/alarms", std::to_string(i))));
  }
  EXPECT_TRUE(outbox.put_queued(Kind::alarm, message("kr40/1/alarms", "4")));
  EXPECT_TRUE(outbox.put_queued(Kind::alarm, message("kr40/1/alarms", "5")));
  EXPECT_EQ(outbox.count(Kind::alarm), 3U);
  int mid = 1;
  EXPECT_EQ(hand_all(outbox, mid), (std::vector<std::string>{"3", "4", "5"}));
  // What the library holds still counts against the bound.
  EXPECT_EQ(outbox.count(Kind::alarm), 3U);
  EXPECT_TRUE(outbox.put_queued(Kind::alarm, message("kr40/1/alarms", "6")));
  EXPECT_EQ(outbox.delivered(1), Kind::alarm);
  EXPECT_FALSE(outbox.put_queued(Kind::alarm, message("kr40/1/alarms", "7")));
}

TEST(Outbox, TheHostsStateGoesFirstAndValuesLast) {
  Outbox outbox(10, 10, 10);
  outbox.put_latest(Kind::values, message("kr40/1/values", "values"));
  outbox.put_queued(Kind::alarm, message("kr40/1/alarms", "alarm"));
  outbox.put_latest(Kind::state, message("kr40/1/state", "state"));
  outbox.put_queued(Kind::result, message("kr40/1/command/result", "result"));
  outbox.put_latest(Kind::host, message("kr40/host/state", "host"));
  int mid = 1;
  EXPECT_EQ(hand_all(outbox, mid),
            (std::vector<std::string>{"host", "result", "state", "alarm", "values"}));
}

TEST(Outbox, NoMoreThanTheBoundIsWithTheLibrary) {
  Outbox outbox(100, 10, 2);
  for (int i = 0; i < 5; ++i) outbox.put_queued(Kind::alarm, message("a", std::to_string(i)));
  int mid = 1;
  EXPECT_EQ(hand_all(outbox, mid).size(), 2U);
  EXPECT_FALSE(outbox.take());
  EXPECT_EQ(outbox.delivered(2), Kind::alarm);
  EXPECT_FALSE(outbox.delivered(2));  // once only
  EXPECT_FALSE(outbox.delivered(99));
  EXPECT_EQ(hand_all(outbox, mid), std::vector<std::string>{"2"});
  EXPECT_EQ(outbox.count(Kind::alarm), 4U);
}

TEST(Outbox, ABrokenConnectionLosesOnlyWhatWentAtQos0) {
  Outbox outbox(10, 10, 10);
  outbox.put_latest(Kind::values, message("kr40/1/values", "v", 0));
  outbox.put_queued(Kind::alarm, message("kr40/1/alarms", "a", 1));
  int mid = 1;
  hand_all(outbox, mid);
  EXPECT_EQ(outbox.connection_lost(), 1U);
  EXPECT_EQ(outbox.in_flight(), 1U);
  // The library sends the alarm again and reports it delivered then.
  EXPECT_EQ(outbox.count(Kind::alarm), 1U);
  EXPECT_FALSE(outbox.empty());
  EXPECT_EQ(outbox.delivered(1), Kind::alarm);
  EXPECT_EQ(outbox.count(Kind::alarm), 0U);
  EXPECT_TRUE(outbox.empty());
}

TEST(Outbox, WhatTheLibraryWouldNotTakeGoesFirstAgain) {
  Outbox outbox(10, 10, 10);
  outbox.put_queued(Kind::alarm, message("a", "first"));
  outbox.put_queued(Kind::alarm, message("a", "second"));
  outbox.put_latest(Kind::values, message("kr40/1/values", "old"));
  auto first = outbox.take();
  ASSERT_TRUE(first);
  outbox.give_back(std::move(*first));
  auto second = outbox.take();
  auto third = outbox.take();
  auto values = outbox.take();
  ASSERT_TRUE(values);
  EXPECT_EQ(second->message.payload, "first");
  EXPECT_EQ(third->message.payload, "second");
  // Values put meanwhile are newer than the ones given back.
  outbox.put_latest(Kind::values, message("kr40/1/values", "new"));
  outbox.give_back(std::move(*values));
  EXPECT_EQ(outbox.take()->message.payload, "new");
  EXPECT_FALSE(outbox.take());
}

}  // namespace
