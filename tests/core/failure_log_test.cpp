/*
 * Checks which link failures FailureLog tells at once and which it holds. failed() returns true
 * for a failure to tell now and false for a repeat it counts; summary() returns the held counts as
 * text once a minute is up, and next_summary() says when to ask. Times are passed in, so nothing
 * waits.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/failure_log.h"

namespace {

using Clock = FailureLog::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0{};

TEST(FailureLog, TellsAFailureOnceThenSummarisesItsRepeatsAfterAMinute) {
  FailureLog log;
  EXPECT_TRUE(log.failed(LinkError::timeout, t0));
  for (int i = 1; i <= 118; ++i) EXPECT_FALSE(log.failed(LinkError::timeout, t0 + milliseconds(i)));
  EXPECT_EQ(log.next_summary(), std::optional<Clock::time_point>(t0 + seconds(60)));
  // The minute's end counts as due: 59 s is too early, 60 s is not.
  EXPECT_EQ(log.summary(t0 + seconds(59)), std::nullopt);
  EXPECT_EQ(log.summary(t0 + seconds(60)), "118 more time-outs in the last minute");
  EXPECT_EQ(log.summary(t0 + seconds(61)), std::nullopt);  // nothing new held
}

TEST(FailureLog, SummarisesAtMostOnceAMinute) {
  FailureLog log;
  log.failed(LinkError::timeout, t0);
  log.failed(LinkError::timeout, t0 + seconds(30));
  EXPECT_EQ(log.summary(t0 + seconds(60)), "1 more time-out in the last minute");
  // The repeats go on: still held, told a minute after the last summary.
  EXPECT_FALSE(log.failed(LinkError::timeout, t0 + seconds(61)));
  EXPECT_FALSE(log.failed(LinkError::timeout, t0 + seconds(62)));
  // The minute now runs from the summary at 60 s, so the two held repeats wait until 120 s.
  EXPECT_EQ(log.summary(t0 + seconds(100)), std::nullopt);
  EXPECT_EQ(log.summary(t0 + seconds(120)), "2 more time-outs in the last minute");
}

TEST(FailureLog, TellsTheFirstOfEachKindAndSummarisesThemTogether) {
  FailureLog log;
  EXPECT_TRUE(log.failed(LinkError::timeout, t0));
  EXPECT_TRUE(log.failed(LinkError::crc, t0 + seconds(1)));
  EXPECT_TRUE(log.failed(LinkError::io, t0 + seconds(2)));
  // Mixed on purpose: each kind keeps its own count, here 3, 2 and 1, and one text tells them all.
  for (LinkError error : {LinkError::timeout, LinkError::crc, LinkError::timeout, LinkError::crc,
                          LinkError::timeout, LinkError::io}) {
    EXPECT_FALSE(log.failed(error, t0 + seconds(3)));
  }
  EXPECT_EQ(log.summary(t0 + seconds(60)),
            "3 more time-outs, 2 more CRC errors and 1 more port or connection failure in the "
            "last minute");
}

TEST(FailureLog, AQuietMinuteStartsAfresh) {
  FailureLog log;
  EXPECT_TRUE(log.failed(LinkError::exception, t0));
  // Nothing was held, so the kind is forgotten and its next failure is told as a first one.
  EXPECT_EQ(log.summary(t0 + seconds(60)), std::nullopt);
  EXPECT_EQ(log.next_summary(), std::nullopt);
  EXPECT_TRUE(log.failed(LinkError::exception, t0 + seconds(90)));
  // A late failure after a quiet minute, before the summary was asked: told too.
  EXPECT_TRUE(log.failed(LinkError::exception, t0 + seconds(200)));
}

TEST(FailureLog, KeepsHeldFailuresWhenTheSummaryComesLate) {
  FailureLog log;
  log.failed(LinkError::wrong_slave, t0);
  log.failed(LinkError::wrong_slave, t0 + seconds(10));
  // Past the minute but still a repeat, because the failure at 10 s is held; the late summary
  // counts both.
  EXPECT_FALSE(log.failed(LinkError::wrong_slave, t0 + seconds(65)));
  EXPECT_EQ(log.summary(t0 + seconds(66)), "2 more answers from another slave in the last minute");
}

}  // namespace
