/*
 * Drives DeviceStats with hand-set times, so no test waits. A round opens with round_started and
 * closes as completed, failed or abandoned; the exchanges between add their time on the line. The
 * scripted tests follow the state from waiting to online and offline and the change each end
 * returns, while the DeviceCounters tests look at the counts and durations in report(), status()
 * and last_end().
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/device_stats.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = DeviceStats::Clock;
using std::chrono::milliseconds;

// The clock's epoch; the tests use just the differences from it.
const Clock::time_point t0{};
const char* const kFailure =
    "read input registers 1..65 of slave 2: time-out (no answer within 1000 ms)";

// Rounds as a script, one letter each: c completes, f fails, a is abandoned
// (each starts first); the state changes it makes, in order.
struct Script {
  // Also becomes the end of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in the suite.
  const char* what;
  const char* rounds;
  // The texts of the changes; a round that leaves the state as it was adds no entry.
  std::vector<std::string> changes;
  DeviceState state;
  const char* rounds_line;  // the counters' rounds
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Script. It keeps failure messages to the script's name.
void PrintTo(const Script& s, std::ostream* os) {
  *os << s.what;
}

const std::string kOffline =
    std::string("offline: 3 rounds in a row did not complete; last: ") + kFailure;

class DeviceStates : public ::testing::TestWithParam<Script> {};

// Plays one letter per round: 100 ms inside the round and 900 ms after it, so rounds start a
// second apart.
TEST_P(DeviceStates, FollowTheRounds) {
  DeviceStats stats;
  std::vector<std::string> changes;
  Clock::time_point now = t0;
  for (const char* round = GetParam().rounds; *round != '\0'; ++round) {
    stats.round_started(now);
    now += milliseconds(100);
    std::optional<DeviceStats::Change> change;
    // Abandoning returns no change, so the optional stays empty. Any letter other than c and f is
    // taken as abandoned.
    switch (*round) {
      case 'c':
        change = stats.round_completed(now, RoundTime{}).change;
        break;
      case 'f':
        change = stats.round_failed(now, kFailure);
        break;
      default:
        stats.round_abandoned(now);
        break;
    }
    EXPECT_FALSE(stats.in_round());
    if (change) {
      changes.push_back(change->text);
      // The new state is already in force when the change is returned. Going offline carries the
      // last failure's text as its reason; coming online carries an empty one.
      EXPECT_EQ(change->state, stats.state());
      EXPECT_EQ(change->reason, change->state == DeviceState::offline ? kFailure : "");
    }
    now += milliseconds(900);
  }
  EXPECT_EQ(changes, GetParam().changes);
  EXPECT_EQ(stats.state(), GetParam().state);
  // The separators on both sides pin the whole count, so "1 completed" cannot match inside "11
  // completed".
  EXPECT_THAT(stats.report(), HasSubstr(std::string("; rounds: ") + GetParam().rounds_line + ";"));
}

// Three misses in a row make a unit offline. In "cffcff" the count runs 1, 2, cleared, 1, 2 and
// never gets there; in "cffaf" the abandoned round leaves it at 2 and the next failure makes 3. In
// "cfffffc" the third failure tells of going offline and the next two are silent. The return is
// "online again" there, but plain "online" in "fffc", where no round had completed before.
INSTANTIATE_TEST_SUITE_P(
    Rounds, DeviceStates,
    ::testing::Values(Script{"never_answered_waits_then_goes_offline",
                             "fff",
                             {kOffline},
                             DeviceState::offline,
                             "0 completed, 3 failed, 0 abandoned"},
                      Script{"waiting_until_the_first_complete_round",
                             "ffc",
                             {"online"},
                             DeviceState::online,
                             "1 completed, 2 failed, 0 abandoned"},
                      Script{"offline_once_then_online_again_with_the_next_complete_round",
                             "cfffffc",
                             {"online", kOffline, "online again"},
                             DeviceState::online,
                             "2 completed, 5 failed, 0 abandoned"},
                      Script{"online_the_first_time_after_never_having_been",
                             "fffc",
                             {kOffline, "online"},
                             DeviceState::online,
                             "1 completed, 3 failed, 0 abandoned"},
                      Script{"a_complete_round_clears_the_misses",
                             "cffcff",
                             {"online"},
                             DeviceState::online,
                             "2 completed, 4 failed, 0 abandoned"},
                      Script{"abandoned_rounds_are_not_the_units_doing",
                             "cfaafa",
                             {"online"},
                             DeviceState::online,
                             "1 completed, 2 failed, 3 abandoned"},
                      Script{"nor_do_they_clear_the_misses",
                             "cffaf",
                             {"online", kOffline},
                             DeviceState::offline,
                             "1 completed, 3 failed, 1 abandoned"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(DeviceCounters, WaitingIsNotOnline) {
  DeviceStats stats;
  // Starting a round does not alter the state; it takes a completed one, or three failures, to
  // leave waiting.
  stats.round_started(t0);
  EXPECT_EQ(stats.state(), DeviceState::waiting);
  EXPECT_THAT(
      stats.report(),
      StartsWith("waiting for its first round; rounds: 0 completed, 0 failed, 0 abandoned"));
}

// Without an open round the calls are ignored: no count, no change, no last end.
TEST(DeviceCounters, EndsOutsideARoundCountForNothing) {
  DeviceStats stats;
  EXPECT_EQ(stats.round_failed(t0, kFailure), std::nullopt);
  stats.round_abandoned(t0);
  stats.exchange_on_line(milliseconds(5));
  EXPECT_EQ(stats.last_end(), std::nullopt);
  EXPECT_THAT(stats.report(), HasSubstr("rounds: 0 completed, 0 failed, 0 abandoned"));
}

// Failed exchanges are counted with no round open, unlike the time on the line.
TEST(DeviceCounters, CountFailedExchangesByKind) {
  DeviceStats stats;
  for (LinkError error : {LinkError::timeout, LinkError::timeout, LinkError::crc,
                          LinkError::exception, LinkError::wrong_slave, LinkError::wrong_slave,
                          LinkError::wrong_slave, LinkError::bad_answer, LinkError::io}) {
    stats.exchange_failed(error);
  }
  EXPECT_THAT(stats.report(), HasSubstr("failed exchanges: 2 time-out, 1 CRC, 1 exception, "
                                        "3 wrong slave, 1 bad answer, 1 I/O; last round: none"));
  // The same numbers as fields; compared as one vector, a mismatch prints all six.
  const FailureCounts counts = stats.status().failures;
  EXPECT_EQ((std::vector<long>{counts.timeout, counts.crc, counts.exception, counts.wrong_slave,
                               counts.bad_answer, counts.io}),
            (std::vector<long>{2, 1, 1, 3, 1, 1}));
}

TEST(DeviceCounters, KeepTheRoundsTimesAndItsShareOfTheLine) {
  DeviceStats stats(DeviceRef{3, "kr40", "tcp:10.0.0.5:502", 2, "device 3"});
  // Time on the line is summed per round: 10 + 15 = 25 ms of the first round's 80 ms. The next
  // start begins again from zero, so the second round has 7 ms of its 400 ms.
  stats.round_started(t0);
  stats.exchange_on_line(milliseconds(10));
  stats.exchange_on_line(milliseconds(15));
  stats.round_completed(t0 + milliseconds(80), RoundTime{1766052005, "2025-12-18 10:00:05"});
  const auto end = stats.last_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->how, DeviceStats::End::completed);
  EXPECT_EQ(end->duration, milliseconds(80));
  EXPECT_EQ(end->on_line, milliseconds(25));

  // A failed round tells its own times, and leaves the last complete one's.
  stats.round_started(t0 + milliseconds(1000));
  stats.exchange_on_line(milliseconds(7));
  stats.round_failed(t0 + milliseconds(1400), kFailure);
  EXPECT_EQ(stats.last_end()->how, DeviceStats::End::failed);
  EXPECT_EQ(stats.last_end()->duration, milliseconds(400));
  EXPECT_EQ(stats.last_end()->on_line, milliseconds(7));
  EXPECT_THAT(stats.report(), HasSubstr("last round: 80.0 ms"));

  // Status and report keep the duration and time of the last completed round, 80 ms, although
  // last_end() now tells of the failed one. The unit is still online, as one miss is short of
  // three.
  const DeviceStatus status = stats.status();
  EXPECT_EQ(status.device.label, "device 3");
  EXPECT_EQ(status.state, DeviceState::online);
  EXPECT_EQ(status.rounds_completed, 1);
  EXPECT_EQ(status.rounds_failed, 1);
  EXPECT_EQ(status.last_round_duration, std::optional<Clock::duration>(milliseconds(80)));
  ASSERT_TRUE(status.last_round.has_value());
  EXPECT_EQ(status.last_round->text, "2025-12-18 10:00:05");
}

}  // namespace
