// vornhost against kr40-sim's hostile answers: the poisoned values of a
// damaged answer (registers 0xDEAD, bits 1) never reach the history, the alarm
// round or the snapshot, and no unit keeps the host from stopping.

#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/json_text.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::unique_ptr<SimProcess> start_sim(const std::string& line, const std::string& fault) {
  std::vector<std::string> args = line == "pty" ? std::vector<std::string>{"--pty"}
                                                : std::vector<std::string>{"--listen", line};
  args.insert(args.end(), {"--fault", fault});
  auto sim = std::make_unique<SimProcess>(kSim, args, true);
  sim->where();
  return sim;
}

// Stops the host with SIGTERM; how long it took to end, with its exit code.
std::chrono::steady_clock::duration stop(Process& host, int& exit) {
  const auto start = std::chrono::steady_clock::now();
  host.signal(SIGTERM);
  exit = host.wait_exit();
  return std::chrono::steady_clock::now() - start;
}

struct Hostile {
  const char* what;
  const char* line;
  const char* fault;
};

void PrintTo(const Hostile& c, std::ostream* os) {
  *os << c.what;
}

class RunAgainstHostileUnit : public ::testing::TestWithParam<Hostile> {};

// Every 13th answer is hostile, so that rounds fail and complete in turn.
TEST_P(RunAgainstHostileUnit, KeepsItsPoisonOutOfHistoryAndAlarms) {
  const auto dir = scratch_dir();
  auto sim = start_sim(GetParam().line, GetParam().fault);
  Process host(kVornhost, {"run", "--config", write_site(dir, {device_entry(5, sim->where())})});
  ASSERT_TRUE(wait_for_records(dir, 5, 3)) << host.err();
  int exit = -1;
  EXPECT_LT(stop(host, exit), 1s);
  ASSERT_EQ(exit, 0) << host.err();

  const std::vector<std::string> records = stored_records(dir, 5);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].size(), kRecordSize);
    const std::string polled = records[i].substr(4, kTimeStampAt - 4);
    EXPECT_EQ(polled.find("\xAD\xDE"), std::string::npos) << "record " << i;
  }
  EXPECT_THAT(host.err(), Not(HasSubstr("alarm begin"))) << host.err();
  sim->stop();
  EXPECT_THAT(sim->errors(), HasSubstr("hostile answer"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunAgainstHostileUnit,
    ::testing::Values(Hostile{"unit_tcp", "tcp:127.0.0.1:0", "unit 13"},
                      Hostile{"unit_pty", "pty", "unit 13"},
                      Hostile{"protocol_low_tcp", "tcp:127.0.0.1:0", "protocol low 13"},
                      Hostile{"protocol_high_tcp", "tcp:127.0.0.1:0", "protocol high 13"},
                      Hostile{"transaction_tcp", "tcp:127.0.0.1:0", "transaction 13"},
                      Hostile{"function_pty", "pty", "function 13"},
                      Hostile{"count_short_tcp", "tcp:127.0.0.1:0", "count short 13"},
                      Hostile{"count_odd_pty", "pty", "count odd 13"},
                      Hostile{"second_answer_tcp", "tcp:127.0.0.1:0", "twice"},
                      Hostile{"second_answer_pty", "pty", "twice"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

class RunOverAUnitThatHoldsTheLine : public ::testing::TestWithParam<Hostile> {};

// With a time-out of 10 s, only an exchange that can be cut short lets the
// host stop within a second.
TEST_P(RunOverAUnitThatHoldsTheLine, StopsWithinASecondOfSigterm) {
  const auto dir = scratch_dir();
  auto sim = start_sim(GetParam().line, GetParam().fault);
  Json::Value entry = device_entry(5, sim->where());
  entry["timeout_ms"] = 10000;
  entry["interval_ms"] = 10000;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("vornhost: running") != std::string::npos;
  })) << host.err();
  std::this_thread::sleep_for(500ms);  // into the first round's exchanges
  int exit = -1;
  EXPECT_LT(stop(host, exit), 1s) << host.err();
  EXPECT_EQ(exit, 0) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Units, RunOverAUnitThatHoldsTheLine,
                         ::testing::Values(Hostile{"dribbling_tcp", "tcp:127.0.0.1:0",
                                                   "dribble 100"},
                                           Hostile{"dribbling_pty", "pty", "dribble 100"},
                                           Hostile{"streaming_tcp", "tcp:127.0.0.1:0", "stream"},
                                           Hostile{"streaming_pty", "pty", "stream"},
                                           Hostile{"half_frame_tcp", "tcp:127.0.0.1:0", "half"},
                                           Hostile{"silent_pty", "pty", "drop 1"}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// Each answer is followed by a poisoned one of the same shape: the snapshot
// shows the unit's own values.
TEST(SnapshotOfAUnitThatAnswersTwice, ShowsTheUnitsValues) {
  for (const char* line : {"tcp:127.0.0.1:0", "pty"}) {
    auto sim = start_sim(line, "twice");
    const Ran ran = run_to_end(kVornhost, {"snapshot", "--plugin", kPlugin, "--link", sim->where(),
                                           "--timeout-ms", "500"});
    ASSERT_EQ(ran.exit, 0) << line << ": " << ran.err;
    const std::size_t start = ran.out.find('{');
    ASSERT_NE(start, std::string::npos) << ran.out;
    const Json::Value document = parse_json(ran.out.substr(start));
    EXPECT_DOUBLE_EQ(document["回风温度当前值"].asDouble(), 24.0) << line;
    EXPECT_EQ(document["开关机"].asString(), "开机") << line;
    EXPECT_EQ(document["火警故障"].asString(), "正常") << line;
  }
}

}  // namespace
