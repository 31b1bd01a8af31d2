// vornhost and kr40-sim as separate processes on loopback or a pseudo-terminal,
// with the plug-in loaded by dlopen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/reader.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback.h"

SilentListener::SilentListener() {
  sockaddr_in address{};
  fd_ = listen_on_loopback(4, address);
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  close(fd_);
}

bool SilentListener::was_connected() const {
  pollfd pending{fd_, POLLIN, 0};
  return poll(&pending, 1, 0) > 0;
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

enum class Line { tcp, pty };

void PrintTo(Line line, std::ostream* os) {
  *os << (line == Line::tcp ? "tcp" : "pty");
}

std::unique_ptr<SimProcess> start_sim(Line line, std::vector<std::string> args = {}) {
  std::vector<std::string> all = line == Line::tcp
                                     ? std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"}
                                     : std::vector<std::string>{"--pty"};
  all.insert(all.end(), args.begin(), args.end());
  auto sim = std::make_unique<SimProcess>(kSim, all, true);
  sim->where();
  return sim;
}

class RunOn : public ::testing::TestWithParam<Line> {};

TEST_P(RunOn, StoresRecordsThatHoldWhatTheUnitServes) {
  const auto dir = scratch_dir();
  auto sim = start_sim(GetParam());
  mark_registers(*sim, "", 1000);
  sim->command("set input 188 1");
  sim->command("set input 305 1");
  const std::string served = served_record(*sim);

  const auto plugin_log = dir / "plugin.log";
  Process host(kVornhost, {"run", "--config", write_site(dir, {device_entry(5, sim->where())}),
                           "--plugin-log", plugin_log.string()});
  ASSERT_TRUE(wait_for_records(dir, 5, 1)) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();

  const std::vector<std::string> records = stored_records(dir, 5);
  ASSERT_FALSE(records.empty());
  const std::string& record = records.front();
  EXPECT_EQ(record.size(), kRecordSize);
  EXPECT_EQ(data_id_of(record), 5u);
  EXPECT_EQ(record.substr(4, kTimeStampAt - 4), served);
  EXPECT_GE(year_of(record), 2024u);
  // The plug-in's lines in their log, the host's on standard error, and
  // nothing on standard output, which is for results.
  EXPECT_THAT(read_file(plugin_log), HasSubstr("rvSize is "));
  EXPECT_THAT(read_file(plugin_log), Not(HasSubstr("vornhost")));
  EXPECT_EQ(host.out(), "");
  EXPECT_THAT(host.err(), HasSubstr("vornhost: stopping"));
  EXPECT_THAT(host.err(), Not(HasSubstr("rvSize")));
  EXPECT_GE(counter(host.err(), "completed"), 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, RunOn, ::testing::Values(Line::tcp, Line::pty),
                         [](const auto& param_info) {
                           return param_info.param == Line::tcp ? "tcp" : "pty";
                         });

TEST(RunTwoUnits, OnOneBusEachRecordHoldsItsOwnUnitsValues) {
  const auto dir = scratch_dir();
  auto sim = start_sim(Line::tcp, {"--slave", "3", "--slave", "9"});
  mark_registers(*sim, "slave 3 ", 1000);
  mark_registers(*sim, "slave 9 ", 5000);
  const std::string served3 = served_record(*sim, "slave 3 ");
  const std::string served9 = served_record(*sim, "slave 9 ");
  ASSERT_NE(served3, served9);

  Process host(
      kVornhost,
      {"run", "--config",
       write_site(dir, {device_entry(13, sim->where(), 3), device_entry(19, sim->where(), 9)})});
  ASSERT_TRUE(wait_for_records(dir, 13, 1)) << host.err();
  ASSERT_TRUE(wait_for_records(dir, 19, 1)) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_EQ(stored_records(dir, 13).front().substr(4, kTimeStampAt - 4), served3);
  EXPECT_EQ(stored_records(dir, 19).front().substr(4, kTimeStampAt - 4), served9);
}

struct LineFault {
  const char* what;
  Line line;
  const char* fault;
  const char* counted;  // the kind the counters put it under
};

void PrintTo(const LineFault& c, std::ostream* os) {
  *os << c.what;
}

class RunThroughFaults : public ::testing::TestWithParam<LineFault> {};

// The fifteenth request is the fourth of the second round (holding register
// 13): the first round completes, the second fails, the third completes.
TEST_P(RunThroughFaults, TheRoundAfterAFailedOneCompletes) {
  const auto dir = scratch_dir();
  auto sim = start_sim(GetParam().line, {"--fault", GetParam().fault});
  // The failed exchange ends the second round; the third starts at its tick.
  Json::Value entry = device_entry(5, sim->where());
  entry["timeout_ms"] = 150;
  entry["interval_ms"] = 300;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  ASSERT_TRUE(wait_for_records(dir, 5, 2)) << host.err();
  host.signal(SIGUSR1);
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("rounds: ") != std::string::npos;
  })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_GE(counter(host.err(), GetParam().counted), 1) << host.err();
  EXPECT_GE(counter(host.err(), "completed"), 2) << host.err();
  EXPECT_THAT(host.err(), HasSubstr("device 5: read holding registers 13 of slave 1 failed"));
  EXPECT_THAT(host.err(), HasSubstr(": online; rounds: "));
  for (const std::string& record : stored_records(dir, 5)) EXPECT_EQ(record.size(), kRecordSize);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunThroughFaults,
    ::testing::Values(LineFault{"dropped_on_tcp", Line::tcp, "drop 15", "time-out"},
                      LineFault{"dropped_on_pty", Line::pty, "drop 15", "time-out"},
                      LineFault{"damaged_crc_on_pty", Line::pty, "corrupt 15", "CRC"},
                      LineFault{"damaged_header_on_tcp", Line::tcp, "corrupt 15", "bad answer"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(RunUnreachable, GoesOfflineOnceAndTellsIt) {
  const auto dir = scratch_dir();
  SilentListener nobody;  // nothing answers there
  Json::Value entry = device_entry(5, "tcp:127.0.0.1:" + std::to_string(nobody.port()));
  entry["timeout_ms"] = 50;
  entry["interval_ms"] = 100;
  Process host(kVornhost, {"run", "--config", write_site(dir, {entry})});
  ASSERT_TRUE(host.wait_for_errors([](const std::string& err) {
    return err.find("device 5: offline: 3 rounds in a row did not complete") != std::string::npos;
  })) << host.err();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_THAT(host.err(), HasSubstr("(kr40 on tcp:127.0.0.1:" + std::to_string(nobody.port()) +
                                    ", slave 1): offline; rounds: 0 completed"));
}

struct BadConfig {
  const char* what;
  std::function<void(Json::Value&)> change;
  const char* message;
};

void PrintTo(const BadConfig& c, std::ostream* os) {
  *os << c.what;
}

class RunWithBadConfig : public ::testing::TestWithParam<BadConfig> {};

TEST_P(RunWithBadConfig, IsRefusedBeforeAnyPortIsOpened) {
  const auto dir = scratch_dir();
  SilentListener unit;
  Json::Value good = device_entry(5, "tcp:127.0.0.1:" + std::to_string(unit.port()));
  Json::Value bad = device_entry(6, "tcp:127.0.0.1:" + std::to_string(unit.port()), 2);
  GetParam().change(bad);
  const Ran ran = run_to_end(kVornhost, {"run", "--config", write_site(dir, {good, bad})});
  EXPECT_EQ(ran.exit, 2);
  EXPECT_THAT(ran.err, StartsWith(std::string("vornhost: ") + GetParam().message));
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  EXPECT_FALSE(unit.was_connected());
}

INSTANTIATE_TEST_SUITE_P(
    Configs, RunWithBadConfig,
    ::testing::Values(
        BadConfig{"slave_out_of_range", [](Json::Value& d) { d["slave"] = 248; },
                  "devices[1].slave: must be from 1 to 247"},
        BadConfig{"same_slave_twice", [](Json::Value& d) { d["slave"] = 1; },
                  "devices[1].slave: 1 is already devices[0]'s on tcp:127.0.0.1:"},
        BadConfig{"unknown_field", [](Json::Value& d) { d["intervall_ms"] = 5; },
                  "devices[1].intervall_ms: not a setting this host knows"},
        BadConfig{"settings_not_json",
                  [](Json::Value& d) { d["settings"] = "/dev/null/settings.json"; },
                  "devices[1].settings: cannot read /dev/null/settings.json: Not a directory"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(Replay, RefusesAFileOfPartRecordsAndWritesNothing) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "torn.history", std::ios::binary) << std::string(kRecordSize + 32, '\0');
  const Ran ran =
      run_to_end(kVornhost, {"replay", "--plugin", kPlugin, "--out", (dir / "out.jsonl").string(),
                             (dir / "torn.history").string()});
  EXPECT_EQ(ran.exit, 1);
  EXPECT_THAT(ran.err, HasSubstr("400 bytes are not whole records of 368 bytes"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.jsonl"));
}

}  // namespace
