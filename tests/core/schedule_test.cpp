/*
 * Drives PollSchedule with invented times, so nothing sleeps and each expected tick is exact. A
 * device is added with its line and interval, and a round then goes through due, started and
 * ended, which the helper round plays in that order. What ended returns are the lines to be
 * logged, given when a state changes and not repeated while it lasts. The tests cover three
 * concerns that share this path: when the next round starts, how an offline device backs off, and
 * whether the units on one line leave it enough time.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/schedule.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = PollSchedule::Clock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using End = DeviceStats::End;

// The zero of the clock; the other times are offsets from it.
const Clock::time_point t0{};

DeviceStats::Ended completed(Clock::duration duration) {
  return {End::completed, duration, duration};
}
DeviceStats::Ended failed(Clock::duration duration) {
  return {End::failed, duration, duration};
}

// Runs one round of the device from `start`; returns what the schedule says.
std::vector<std::string> round(PollSchedule& schedule, std::size_t device, Clock::time_point start,
                               const DeviceStats::Ended& end, bool offline = false) {
  EXPECT_TRUE(schedule.due(device, start));
  schedule.started(device, start);
  // Asked at the moment the round ends but before ended is called: a device whose round is still
  // open must not be given a second one, even past its interval.
  EXPECT_FALSE(schedule.due(device, start + end.duration)) << "due while its round runs";
  return schedule.ended(device, end, offline);
}

TEST(PollSchedule, StartsTheNextRoundAtItsTickOrAtOnceWhenTheLastRanLong) {
  PollSchedule schedule;
  const auto d = schedule.add("device 3", "tcp:10.0.0.5:502", milliseconds(300), t0);
  // A round within the interval: the next waits for its tick.
  EXPECT_THAT(round(schedule, d, t0, completed(milliseconds(100))), IsEmpty());
  // The tick counts from the start of the last round, not from its end: 0 + 300 ms, although the
  // round ended at 100 ms.
  EXPECT_FALSE(schedule.due(d, t0 + milliseconds(299)));
  EXPECT_EQ(schedule.next_due(d), t0 + milliseconds(300));
  // One that outgrows it: the next starts as soon as it ends, said once.
  Clock::time_point start = t0 + milliseconds(300);
  // Starts at 300 and ends at 860 ms, past the tick at 600, so the next round begins at 860.
  EXPECT_THAT(round(schedule, d, start, completed(milliseconds(560))),
              ElementsAre("device 3: a round takes 560 ms, longer than its interval of 300 ms: "
                          "polling back to back"));
  start += milliseconds(560);
  // Still too long, but that was said already.
  EXPECT_THAT(round(schedule, d, start, completed(milliseconds(560))), IsEmpty());
  start += milliseconds(560);
  // Close to the interval is not yet within it.
  EXPECT_THAT(round(schedule, d, start, completed(milliseconds(280))), IsEmpty());
  start += milliseconds(300);
  // 280 ms of 300 did not count as recovered above, 120 ms does. The gap keeps a device near its
  // limit from logging a line on each round.
  EXPECT_THAT(round(schedule, d, start, completed(milliseconds(120))),
              ElementsAre("device 3: a round takes 120 ms, within its interval of 300 ms again"));
  EXPECT_FALSE(schedule.due(d, start + milliseconds(299)));
  EXPECT_TRUE(schedule.due(d, start + milliseconds(300)));
}

TEST(PollSchedule, ALateStartMakesNoBurstToCatchUp) {
  PollSchedule schedule;
  const auto d = schedule.add("device 1", "rtu:/dev/ttyUSB0", seconds(1), t0);
  // Due at 0 but started 3.5 s late. The next tick is one interval after the real start, 4.5 s,
  // and the missed ones are not made up.
  round(schedule, d, t0 + milliseconds(3500), completed(milliseconds(50)));
  EXPECT_EQ(schedule.next_due(d), t0 + milliseconds(4500));
}

TEST(PollSchedule, AnOfflineDeviceBacksOffAndComesBackWithItsNextCompleteRound) {
  PollSchedule schedule;
  const auto d = schedule.add("device 1", "rtu:/dev/ttyUSB0", seconds(1), t0);
  Clock::time_point start = t0;
  // Failed rounds before it is offline keep its interval.
  for (int i = 0; i < 2; ++i) {
    // The offline flag is left false here, and failure alone does not slow the device down.
    round(schedule, d, start, failed(milliseconds(200)));
    EXPECT_EQ(schedule.polled_every(d), seconds(1));
    start += seconds(1);
  }
  std::vector<long> every;
  for (int i = 0; i < 6; ++i) {
    // With the flag set the interval doubles from 1 s to 2, 4 and 8 s, then stops at the cap of 10
    // s instead of 16.
    round(schedule, d, start, failed(milliseconds(200)), true);
    every.push_back(static_cast<long>(
        std::chrono::duration_cast<milliseconds>(schedule.polled_every(d)).count()));
    EXPECT_FALSE(schedule.due(d, start + schedule.polled_every(d) - milliseconds(1)));
    start += schedule.polled_every(d);
  }
  EXPECT_EQ(every, (std::vector<long>{2000, 4000, 8000, 10000, 10000, 10000}));
  // A round cut off by a command changes nothing.
  schedule.started(d, start);
  // An abandoned round says nothing about whether the device answers, so even with the offline
  // flag set the pace stays at 10 s.
  EXPECT_THAT(schedule.ended(d, {End::abandoned, milliseconds(10), milliseconds(10)}, true),
              IsEmpty());
  EXPECT_EQ(schedule.polled_every(d), seconds(10));
  // One complete round brings the interval straight back to 1 s, without stepping down: it starts
  // at +10 s and the next is due at +11 s.
  round(schedule, d, start + seconds(10), completed(milliseconds(200)));
  EXPECT_EQ(schedule.polled_every(d), seconds(1));
  EXPECT_TRUE(schedule.due(d, start + seconds(11)));
}

// Ten times the interval, held to a minute: 5 s gives 50 s, 10 s would give 100 s and gets 60. An
// interval of 5 minutes is above the minute already and stays as it is, or backing off would poll
// faster.
TEST(PollSchedule, BacksOffToTenIntervalsOrAMinuteButNeverBelowTheInterval) {
  struct Cap {
    Clock::duration interval;
    Clock::duration cap;
  };
  for (const Cap& c : {Cap{milliseconds(100), seconds(1)}, Cap{seconds(5), seconds(50)},
                       Cap{seconds(10), minutes(1)}, Cap{minutes(5), minutes(5)}}) {
    EXPECT_EQ(PollSchedule::backoff_cap(c.interval), c.cap)
        << std::chrono::duration_cast<milliseconds>(c.interval).count() << " ms";
  }
}

TEST(PollSchedule, TellsALineWhoseUnitsNeedMoreTimeThanTheirIntervalsLeave) {
  PollSchedule schedule;
  const std::string line = "tcp:10.0.0.5:502";
  std::vector<std::size_t> units;
  for (int i = 0; i < 3; ++i) units.push_back(schedule.add("device", line, seconds(1), t0));
  const auto other = schedule.add("device 9", "tcp:10.0.0.6:502", seconds(1), t0);
  EXPECT_THAT(round(schedule, units[0], t0, failed(milliseconds(500))), IsEmpty());
  EXPECT_THAT(round(schedule, units[1], t0, failed(milliseconds(400))), IsEmpty());
  // On another line, so its 0.9 s must not count towards the first one.
  EXPECT_THAT(round(schedule, other, t0, failed(milliseconds(900))), IsEmpty());
  // Told once every unit of the line has a round measured.
  EXPECT_THAT(round(schedule, units[2], t0, failed(milliseconds(300))),
              ElementsAre("line tcp:10.0.0.5:502: 3 units need 1.20 s of every 1.00 s"));
  // The line is still overloaded, but its state has not changed, so nothing is said again.
  EXPECT_THAT(round(schedule, units[2], t0 + seconds(1), failed(milliseconds(300))), IsEmpty());
  // The dead ones back off; the line has room again.
  EXPECT_THAT(round(schedule, units[0], t0 + seconds(1), failed(milliseconds(500)), true),
              IsEmpty());
  // Two units at an interval doubled to 2 s weigh half: 0.25 + 0.20 + 0.30 = 0.75 s. After the
  // first of them it was 0.25 + 0.40 + 0.30 = 0.95 s, which was not yet told as fitting.
  EXPECT_THAT(round(schedule, units[1], t0 + seconds(1), failed(milliseconds(400)), true),
              ElementsAre("line tcp:10.0.0.5:502: 3 units fit again: they need 0.75 s of every "
                          "1.00 s"));
}

TEST(PollSchedule, WeighsEachUnitByItsOwnInterval) {
  PollSchedule schedule;
  const auto fast = schedule.add("device 1", "rtu:/dev/ttyS1", seconds(1), t0);
  const auto slow = schedule.add("device 2", "rtu:/dev/ttyS1", seconds(2), t0);
  round(schedule, fast, t0, failed(milliseconds(600)));
  // 0.6 s of each second plus 1.0 s of every two makes 0.6 + 0.5 = 1.10 s per second.
  EXPECT_THAT(round(schedule, slow, t0, failed(milliseconds(1000))),
              ElementsAre("line rtu:/dev/ttyS1: 2 units need 1.10 s of every 1.00 s"));
}

TEST(PollSchedule, ALineOfOneUnitIsTheDevicesOwnBusiness) {
  PollSchedule schedule;
  const auto d = schedule.add("device 1", "rtu:/dev/ttyS1", milliseconds(300), t0);
  // The round takes 1000 ms of a 300 ms interval, yet no line message comes, as no other unit
  // shares the line.
  EXPECT_THAT(round(schedule, d, t0, failed(milliseconds(1000))), IsEmpty());
}

// A device that goes (a reload) leaves its line: the line's load is told of
// the units still on it, and the devices after it keep their own state under
// their new index.
TEST(PollSchedule, ADeviceRemovedLeavesItsLineAndTheOthersAsTheyWere) {
  PollSchedule schedule;
  const std::string line = "tcp:10.0.0.5:502";
  schedule.add("device 1", line, seconds(1), t0);
  schedule.add("device 2", line, seconds(1), t0);
  schedule.add("device 3", line, seconds(1), t0);
  schedule.add("device 9", "tcp:10.0.0.6:502", seconds(2), t0);
  // Devices 1 and 2 are left unmeasured, so the line's load cannot be told yet.
  round(schedule, 2, t0, completed(milliseconds(700)));
  round(schedule, 3, t0, completed(milliseconds(100)));
  // The devices behind the removed one move down by one index, so an index kept from before must
  // not be used after this.
  schedule.remove(0);
  // device 3 is index 1 now, still measured; device 9 index 2, at its own pace.
  EXPECT_EQ(schedule.next_due(1), t0 + seconds(1));
  EXPECT_EQ(schedule.polled_every(2), seconds(2));
  EXPECT_EQ(schedule.next_due(2), t0 + seconds(2));
  // Index 0 is device 2 now. With it measured the line is complete: 0.7 + 0.4 = 1.10 s for two
  // units.
  EXPECT_THAT(round(schedule, 0, t0, completed(milliseconds(400))),
              ElementsAre("line tcp:10.0.0.5:502: 2 units need 1.10 s of every 1.00 s"));
}

}  // namespace
