// vornhost's commands against kr40-sim: alarms while running, commands and
// their results, snapshots, replays; and the host's pieces in the test's own
// process for a command that races a poll round.

#include <cstring>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/json_text.h"
#include "vornhost/controllers.h"
#include "vornhost/device_io.h"
#include "vornhost/site.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<SimProcess> start_sim(std::vector<std::string> args = {},
                                      const char* listen = "tcp:127.0.0.1:0") {
  std::vector<std::string> all{"--listen", listen};
  if (std::string(listen) == "pty") all = {"--pty"};
  all.insert(all.end(), args.begin(), args.end());
  auto sim = std::make_unique<SimProcess>(kSim, all, true);
  sim->where();
  return sim;
}

// The options that put one device of the commissioning commands on the unit.
std::vector<std::string> on_unit(SimProcess& sim, std::vector<std::string> more) {
  std::vector<std::string> args{"--plugin", kPlugin, "--link", sim.where(), "--timeout-ms", "500"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Ran vornhost(const std::string& command, SimProcess& sim, std::vector<std::string> words) {
  std::vector<std::string> args{command};
  for (std::string& arg : on_unit(sim, {})) args.push_back(std::move(arg));
  args.insert(args.end(), words.begin(), words.end());
  return run_to_end(kVornhost, args);
}

TEST(RunAlarms, BeginWhenTheUnitRaisesOneAndEndWhenItClears) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  Process host(kVornhost, {"run", "--config", write_site(dir, {device_entry(5, sim->where())})});
  ASSERT_TRUE(wait_for_records(history_of(dir, 5), 1)) << host.err();
  sim->command("set input 1 1");  // the unit's fire alarm input
  const std::regex begin("device 5: alarm begin: code \\S+, category [^,]+, name 火警故障\n");
  ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
    return std::regex_search(err, begin);
  })) << host.err();
  sim->command("set input 1 0");
  const std::regex end("device 5: alarm end: code \\S+, category [^,]+, name 火警故障\n");
  ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
    return std::regex_search(err, end);
  })) << host.err();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.err();
  // Each once, and nothing else began.
  std::smatch found;
  std::string rest = host.err();
  int alarms = 0;
  while (std::regex_search(rest, found, std::regex("alarm (begin|end)"))) {
    ++alarms;
    rest = found.suffix();
  }
  EXPECT_EQ(alarms, 2) << host.err();
}

struct Confirmed {
  const char* what;
  std::vector<std::string> setup;    // console lines before the command
  std::vector<std::string> command;  // vornhost control words
  const char* item;                  // what the unit holds afterwards
  const char* value;
};

void PrintTo(const Confirmed& c, std::ostream* os) {
  *os << c.what;
}

class ControlConfirmed : public ::testing::TestWithParam<Confirmed> {};

TEST_P(ControlConfirmed, ByTheUnitAndApplied) {
  auto sim = start_sim();
  for (const std::string& line : GetParam().setup) ASSERT_EQ(sim->command(line), "ok");
  const Ran ran = vornhost("control", *sim, GetParam().command);
  EXPECT_EQ(ran.exit, 0) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("result 1: confirmed by the unit\n"));
  EXPECT_EQ(sim->command(std::string("get ") + GetParam().item), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlConfirmed,
    ::testing::Values(
        Confirmed{"on", {"set coil 14 0"}, {"on"}, "coil 14", "1"},
        Confirmed{"off", {"set coil 14 1"}, {"off"}, "coil 14", "0"},
        Confirmed{"temperature", {}, {"temperature", "25"}, "hr 8", "250"},
        Confirmed{"humidity", {}, {"humidity", "45"}, "hr 11", "450"},
        Confirmed{"off_by_signal", {"set coil 14 1"}, {"signal", "140800300010"}, "coil 14", "0"},
        Confirmed{"temperature_by_signal", {}, {"signal", "150800310010", "26"}, "hr 8", "260"},
        Confirmed{"one_register", {}, {"register", "13", "555"}, "hr 13", "555"},
        Confirmed{"registers", {}, {"registers", "11", "470", "0", "480"}, "hr 13", "480"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(ControlOnASerialLine, IsConfirmedToo) {
  auto sim = start_sim({}, "pty");
  ASSERT_EQ(sim->command("set coil 14 0"), "ok");
  const Ran ran = vornhost("control", *sim, {"on"});
  EXPECT_EQ(ran.exit, 0) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("result 1: confirmed by the unit\n"));
  EXPECT_EQ(sim->command("get coil 14"), "1");
}

struct Unconfirmed {
  const char* what;
  const char* listen;
  std::vector<std::string> fault;
  const char* result;
  const char* setpoint;  // holding register 8 afterwards
  bool failed;           // the exchange failed, and reached the device's error hook
};

void PrintTo(const Unconfirmed& c, std::ostream* os) {
  *os << c.what;
}

class ControlNotConfirmed : public ::testing::TestWithParam<Unconfirmed> {};

TEST_P(ControlNotConfirmed, ExitsNonZeroSayingWhy) {
  auto sim = start_sim(GetParam().fault, GetParam().listen);
  const Ran ran = vornhost("control", *sim, {"temperature", "25"});
  EXPECT_EQ(ran.exit, 1) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(std::string(GetParam().result) + "\n"));
  EXPECT_EQ(sim->command("get hr 8"), GetParam().setpoint);
  EXPECT_EQ(ran.out.find("SPModbus get error\n") != std::string::npos, GetParam().failed)
      << ran.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ControlNotConfirmed,
    ::testing::Values(
        Unconfirmed{"other_echo_stored",
                    "tcp:127.0.0.1:0",
                    {"--fault", "echo applied"},
                    "result 3: the unit's answer does not confirm the command",
                    "250",
                    false},
        Unconfirmed{"other_echo_not_stored",
                    "tcp:127.0.0.1:0",
                    {"--fault", "echo ignored"},
                    "result 3: the unit's answer does not confirm the command",
                    "240",
                    false},
        Unconfirmed{"refused",
                    "tcp:127.0.0.1:0",
                    {"--fault", "exception 4 function 6"},
                    "result -1: the unit refused the write: exception 4 (Server device failure)",
                    "240",
                    true},
        Unconfirmed{"refused_on_a_serial_line",
                    "pty",
                    {"--fault", "exception 3 function 6"},
                    "result -1: the unit refused the write: exception 3 (Illegal data value)",
                    "240",
                    true},
        Unconfirmed{"unanswered",
                    "tcp:127.0.0.1:0",
                    {"--fault", "drop 1"},
                    "result -1: the write failed: time-out (no answer within 500 ms)",
                    "250",
                    true},
        Unconfirmed{"damaged_on_a_serial_line",
                    "pty",
                    {"--fault", "corrupt 1"},
                    "result -1: the write failed: CRC error (the answer's CRC does not match)",
                    "250",
                    true}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(ControlUnknownSignal, SendsNothingAndExitsNonZero) {
  auto sim = start_sim();
  const Ran ran = vornhost("control", *sim, {"signal", "999999999999"});
  EXPECT_EQ(ran.exit, 1);
  EXPECT_THAT(ran.out,
              HasSubstr("result -1: the device sent nothing to the unit for this command"));
}

TEST(Snapshot, ShowsTheUnitsValues) {
  auto sim = start_sim();
  ASSERT_EQ(sim->command("set ir 3 231"), "ok");
  ASSERT_EQ(sim->command("set coil 14 1"), "ok");
  ASSERT_EQ(sim->command("set input 1 1"), "ok");
  for (const bool pretty : {false, true}) {
    const Ran ran =
        vornhost("snapshot", *sim,
                 pretty ? std::vector<std::string>{"--pretty"} : std::vector<std::string>{});
    ASSERT_EQ(ran.exit, 0) << ran.err;
    // The plug-in's lines come first; the document is the rest.
    const std::size_t start = ran.out.find('{');
    ASSERT_NE(start, std::string::npos) << ran.out;
    const Json::Value document = parse_json(ran.out.substr(start));
    EXPECT_DOUBLE_EQ(document["回风温度当前值"].asDouble(), 23.100000381469727);
    EXPECT_EQ(document["开关机"].asString(), "开机");
    EXPECT_EQ(document["火警故障"].asString(), "告警");
    EXPECT_TRUE(document["AlertArray"]["火警故障"].asBool());
    // The pretty form is the same document, indented and in plain UTF-8.
    if (pretty) {
      EXPECT_THAT(ran.out, HasSubstr("\n  \"火警故障\" : \"告警\""));
    }
  }
}

TEST(Snapshot, OfARoundThatDoesNotCompleteIsAnError) {
  auto sim = start_sim({"--fault", "drop 2"});
  const Ran ran = vornhost("snapshot", *sim, {});
  EXPECT_EQ(ran.exit, 1);
  EXPECT_EQ(
      ran.err,
      "vornhost: the round did not complete: read input registers 136..144 of slave 1 failed: "
      "time-out (no answer within 500 ms)\n");
  EXPECT_EQ(ran.out.find('{'), std::string::npos);
}

// A record as the poll leaves it, with the given flag bytes set.
std::string record_with(unsigned data_id, std::initializer_list<std::size_t> flags) {
  std::string record(kRecordSize, '\0');
  for (int i = 0; i < 4; ++i) record[i] = static_cast<char>(data_id >> (8 * i));
  record[8] = static_cast<char>(231);  // input register 3, return air 23.1
  for (std::size_t flag : flags) record[flag] = 1;
  return record;
}

TEST(Replay, DecodesEachRecordIntoItsChecksAndSnapshot) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "kr40-5.history", std::ios::binary)
      << record_with(5, {}) << record_with(5, {157, 244});
  const Ran ran =
      run_to_end(kVornhost, {"replay", "--plugin", kPlugin, "--data-id", "5", "--out",
                             (dir / "out.jsonl").string(), (dir / "kr40-5.history").string()});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  std::istringstream lines(read_file(dir / "out.jsonl"));
  std::vector<Json::Value> decoded;
  for (std::string line; std::getline(lines, line);) decoded.push_back(parse_json(line));
  ASSERT_EQ(decoded.size(), 2u);
  for (const Json::Value& round : decoded) {
    ASSERT_EQ(round.size(), 2u);
    const Json::Value& checks = round["checks"];
    ASSERT_EQ(checks.size(), 126u);
    for (Json::ArrayIndex i = 0; i < checks.size(); ++i) {
      EXPECT_EQ(checks[i]["seq"].asUInt(), i + 1);
      for (const char* member : {"kind", "code", "code2", "category", "name", "active"}) {
        EXPECT_TRUE(checks[i].isMember(member)) << member;
      }
    }
    EXPECT_EQ(checks[0]["name"].asString(), "火警故障");
    EXPECT_DOUBLE_EQ(round["snapshot"]["回风温度当前值"].asDouble(), 23.100000381469727);
  }
  EXPECT_FALSE(decoded[0]["checks"][0]["active"].asBool());
  EXPECT_TRUE(decoded[1]["checks"][0]["active"].asBool());
  EXPECT_EQ(decoded[0]["snapshot"]["火警故障"].asString(), "正常");
  EXPECT_EQ(decoded[1]["snapshot"]["火警故障"].asString(), "告警");
  int active = 0;
  for (const Json::Value& check : decoded[1]["checks"]) active += check["active"].asBool();
  EXPECT_EQ(active, 2);
}

// In the test's own process: a command issued while a poll read is on the
// wire. The unit answers the read late; that answer must not be taken for
// the command's.
TEST(ControlDuringARound, IsJudgedOnItsOwnAnswer) {
  auto sim = start_sim({"--fault", "delay 300"});
  ASSERT_EQ(sim->command("set ir 1 250"), "ok");  // what a misjudged poll answer would carry
  Json::Value entry = device_entry(5, sim->where());
  entry["timeout_ms"] = 2000;
  const DeviceSpec spec = parse_device(
      entry, [](const std::string& key) { return key; }, "", "");
  const Plugin plugin(kPlugin);
  const auto controller = std::make_shared<WatchController>();
  Site site(plugin, controller);
  HostedDevice& device = site.add(spec);
  {
    const auto lock = device.modbus().LockExchanges();
    device.device().RefreshStatus();
  }
  // Lets the read reach the unit, which holds its answer back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    const auto lock = device.modbus().LockExchanges();
    const std::uint16_t setpoint = 26;
    int reply = 0, length = 0;
    device.device().DeviceIoControl(106, &setpoint, sizeof setpoint, &reply, sizeof reply, length);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<WatchController::Outcome::Kind> outcomes;
  for (;;) {
    const auto outcome = controller->next(deadline);
    ASSERT_TRUE(outcome.has_value()) << "no answer to the write";
    outcomes.push_back(outcome->kind);
    if (outcome->request.is_write()) break;
  }
  // The read's answer was not delivered at all; the write's was, and holds.
  EXPECT_EQ(outcomes,
            std::vector<WatchController::Outcome::Kind>{WatchController::Outcome::Kind::answered});
  EXPECT_EQ(control_result(device.device()), 1);
  EXPECT_EQ(sim->command("get hr 8"), "260");
}

}  // namespace
