// `vornhost run` against kr40-sim: rounds that finish whatever the unit's
// pace, states that tell the truth, and a shared line that dead units cannot
// take from live ones.

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::unique_ptr<SimProcess> start_sim(std::vector<std::string> args, bool pty = false) {
  std::vector<std::string> all = pty ? std::vector<std::string>{"--pty"}
                                     : std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  auto sim = std::make_unique<SimProcess>(kSim, all, true);
  sim->where();
  return sim;
}

// The last counters line of the device of `data_id` so far, after its name.
std::string counters_of(const std::string& err, unsigned data_id) {
  const std::regex line("device " + std::to_string(data_id) + " \\(kr40 on [^)]*\\): ([^\n]*)\n");
  std::string last;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    last = (*it)[1];
  }
  return last;
}

// Asks for the counters and waits for them: once the program takes the
// signal, which until then would end it.
std::string counters_now(Process& host, unsigned data_id) {
  EXPECT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("vornhost: running") != std::string::npos;
  })) << host.err();
  const std::size_t told = occurrences(host.err(), "rounds: ");
  host.signal(SIGUSR1);
  EXPECT_TRUE(host.wait_for_errors([&](const std::string& err) {
    return occurrences(err, "rounds: ") > told;
  })) << host.err();
  return counters_of(host.err(), data_id);
}

TEST(RunASlowUnit, CompletesItsRoundsBackToBackAndSaysSoOnce) {
  const auto dir = scratch_dir();
  auto sim = start_sim({"--fault", "delay 50"});  // eleven answers: a round of 550 ms or more
  Json::Value entry = device_entry(5, sim->where());
  entry["interval_ms"] = 300;
  entry["timeout_ms"] = 1000;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  ASSERT_TRUE(wait_for_records(dir, 5, 4)) << host.err();
  const std::string counters = counters_now(host, 5);
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();

  EXPECT_THAT(counters, HasSubstr("online; rounds: "));
  EXPECT_GE(counter(counters, "completed"), 4) << counters;
  EXPECT_EQ(counter(counters, "failed"), 0) << counters;
  EXPECT_EQ(counter(counters, "abandoned"), 0) << counters;
  EXPECT_EQ(counter(counters, "time-out"), 0) << counters;
  std::smatch overrun;
  const std::string err = host.err();
  ASSERT_TRUE(std::regex_search(
      err, overrun,
      std::regex("device 5: a round takes (\\d+) ms, longer than its interval of 300 ms: "
                 "polling back to back\n")))
      << err;
  EXPECT_GE(std::stoi(overrun[1]), 550);
  EXPECT_EQ(occurrences(err, "a round takes"), 1u) << err;
}

// Some gateways close the connection after every answer: every round of
// eleven reads completes all the same, and nothing is said of it.
TEST(RunAPeerThatClosesAfterEachAnswer, CompletesEveryRound) {
  const auto dir = scratch_dir();
  auto sim = start_sim({"--fault", "close-after-answer"});
  Json::Value entry = device_entry(5, sim->where());
  entry["interval_ms"] = 200;
  entry["timeout_ms"] = 1000;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  ASSERT_TRUE(wait_for_records(dir, 5, 6)) << host.err();
  const std::string counters = counters_now(host, 5);
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_GE(counter(counters, "completed"), 6) << counters;
  EXPECT_EQ(counter(counters, "failed"), 0) << counters;
  EXPECT_THAT(host.err(), Not(HasSubstr("lost ("))) << host.err();
}

// Switched off and on again at the unit's panel: each change said once, as
// it happens, not the rounds between.
TEST(RunAUnitSwitchedAtItsPanel, SaysEachSwitchOnce) {
  const auto dir = scratch_dir();
  auto sim = start_sim({});
  ASSERT_EQ(sim->command("set coil 14 1"), "ok");
  Json::Value entry = device_entry(5, sim->where());
  entry["interval_ms"] = 200;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  ASSERT_TRUE(wait_for_records(dir, 5, 2)) << host.err();
  ASSERT_EQ(sim->command("set coil 14 0"), "ok");
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("device 5: switched off at the unit (关机)\n") != std::string::npos;
  })) << host.err();
  const std::size_t rounds = stored_records(dir, 5).size();
  ASSERT_TRUE(wait_for_records(dir, 5, rounds + 3)) << host.err();
  ASSERT_EQ(sim->command("set coil 14 1"), "ok");
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("device 5: switched on at the unit (开机)\n") != std::string::npos;
  })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_EQ(occurrences(host.err(), ": switched "), 2u) << host.err();
}

class RunAWrongSlave : public ::testing::TestWithParam<bool> {};

TEST_P(RunAWrongSlave, CountsOneTimeOutPerRoundAndNamesItGoingOffline) {
  const auto dir = scratch_dir();
  auto sim = start_sim({}, GetParam());
  Json::Value entry = device_entry(5, sim->where(), 2);  // the unit answers as slave 1
  entry["interval_ms"] = 300;
  entry["timeout_ms"] = 200;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  const std::string offline =
      "device 5: offline: 3 rounds in a row did not complete; last: read input registers 1..65 "
      "of slave 2: time-out (no answer within 200 ms)\n";
  ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
    return err.find(offline) != std::string::npos;
  })) << host.err();
  const std::string counters = counters_now(host, 5);
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();

  EXPECT_THAT(counters, HasSubstr("offline; rounds: 0 completed, "));
  EXPECT_GE(counter(counters, "failed"), 3) << counters;
  EXPECT_EQ(counter(counters, "time-out"), counter(counters, "failed")) << counters;
  EXPECT_EQ(counter(counters, "abandoned"), 0) << counters;
  EXPECT_THAT(host.err(), Not(HasSubstr("device 5: online")));
  // The failure itself is told once, not each round.
  EXPECT_EQ(occurrences(host.err(), "of slave 2 failed: time-out"), 1u) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Lines, RunAWrongSlave, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "pty" : "tcp"; });

class RunAWrongSlaveForAMinute : public ::testing::TestWithParam<bool> {};

// A minute without a single answer: one line asks after the address and the
// line's settings, naming what the site gave.
TEST_P(RunAWrongSlaveForAMinute, AsksOnceWhetherItsAddressAndLineAreRight) {
  const auto dir = scratch_dir();
  auto sim = start_sim({}, GetParam());
  Json::Value entry = device_entry(5, sim->where(), 2);  // the unit answers as slave 1
  entry["interval_ms"] = 1000;
  entry["timeout_ms"] = 100;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  const std::string asked =
      "device 5: no answer to any request in 60 s: is 2 the unit's slave "
      "address";
  ASSERT_TRUE(host.wait_for_errors(
      [&](const std::string& err) { return err.find(asked) != std::string::npos; },
      std::chrono::seconds(120)))
      << host.err();
  // A few rounds more: said once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_EQ(occurrences(host.err(), asked), 1u) << host.err();
  const std::string tail = GetParam() ? ", and does its line run at 9600 baud, 8N1 (" +
                                            sim->where() + ")? Both are set on the unit's panel\n"
                                      : " (the unit id its gateway passes on), and is " +
                                            sim->where() + " its gateway?\n";
  EXPECT_THAT(host.err(), HasSubstr(asked + tail));
}

INSTANTIATE_TEST_SUITE_P(Lines, RunAWrongSlaveForAMinute, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "pty" : "tcp"; });

TEST(RunAUnitThatNeverAnswered, IsNotReportedOnline) {
  const auto dir = scratch_dir();
  SilentListener nobody;
  Json::Value entry = device_entry(5, "tcp:127.0.0.1:" + std::to_string(nobody.port()));
  entry["timeout_ms"] = 1000;
  entry["interval_ms"] = 10000;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  EXPECT_THAT(counters_now(host, 5), HasSubstr("waiting for its first round; rounds: 0 completed"));
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_THAT(counters_of(host.err(), 5), HasSubstr("waiting for its first round; rounds: 0 "
                                                    "completed"));
  EXPECT_THAT(host.err(), Not(HasSubstr(": online")));
}

TEST(RunASharedLine, KeepsTheLiveUnitPolledWhileTheDeadOneBacksOff) {
  const auto dir = scratch_dir();
  auto sim = start_sim({"--slave", "1"});
  std::vector<Json::Value> devices = {device_entry(5, sim->where(), 1),
                                      device_entry(6, sim->where(), 2)};
  for (Json::Value& entry : devices) {
    entry["interval_ms"] = 300;
    entry["timeout_ms"] = 200;
  }
  Process host(kVornhost, {"run", "--config", write_site(dir, devices)});
  // Ten times its interval of 300 ms: the dead unit's polls back off to that.
  const auto backed_off = [&] {
    return counters_now(host, 6).find("polled every 3.0 s until it answers") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + Process::kPatience;
  while (!backed_off()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << host.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::string live = counters_of(host.err(), 5);
  const std::string dead = counters_of(host.err(), 6);
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();

  // Backing off from 0.3 s to 3 s took at least 0.6 + 1.2 + 2.4 s after the
  // third failed round, all the while the live unit polled at its own pace.
  EXPECT_THAT(live, HasSubstr("online; rounds: "));
  EXPECT_GE(counter(live, "completed"), 10) << live;
  EXPECT_EQ(counter(live, "failed"), 0) << live;
  EXPECT_THAT(dead, HasSubstr("offline; rounds: 0 completed"));
  EXPECT_GE(counter(dead, "failed"), 6) << dead;
  EXPECT_THAT(host.err(), HasSubstr("device 6: offline: 3 rounds in a row did not complete; "
                                    "last: read input registers 1..65 of slave 2: time-out"));
}

}  // namespace

namespace {

// A logger reading the host's standard error that goes away (restarted, or
// killed) must not take the host with it.
TEST(RunWithoutItsErrorReader, GoesOnStoringAndStopsCleanly) {
  const auto dir = scratch_dir();
  auto sim = start_sim({});
  Process host(kVornhost, {"run", "--config", write_site(dir, {device_entry(5, sim->where())})});
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("device 5: online") != std::string::npos;
  })) << host.err();
  host.close_errors();
  // Each counters request writes to standard error, now a pipe without a reader.
  for (int i = 0; i < 3; ++i) host.signal(SIGUSR1);
  const std::size_t stored = stored_records(dir, 5).size();
  ASSERT_TRUE(wait_for_records(dir, 5, stored + 5));
  EXPECT_TRUE(host.running());
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0);
}

// The simulator too: with its standard error gone, a request for a slave it
// does not serve makes it write a line there, and it goes on serving.
TEST(SimWithoutItsErrorReader, GoesOnServing) {
  auto sim = start_sim({});
  sim->close_errors();
  const Ran stray = run_to_end(kVornhost, {"snapshot", "--plugin", kPlugin, "--link", sim->where(),
                                           "--slave", "9", "--timeout-ms", "100"});
  EXPECT_NE(stray.exit, 0);
  EXPECT_EQ(sim->command("get hr 8"), "240");
  const Ran ran = run_to_end(kVornhost, {"snapshot", "--plugin", kPlugin, "--link", sim->where()});
  EXPECT_EQ(ran.exit, 0) << ran.err;
}

}  // namespace
