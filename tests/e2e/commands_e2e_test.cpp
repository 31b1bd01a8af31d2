// vornhost's commands against kr40-sim: alarms while running, commands and
// their results, snapshots, replays; and the host's pieces in the test's own
// process for a command that races a poll round.

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_input.h"
#include "core/controllers.h"
#include "core/device_io.h"
#include "core/install_paths.h"
#include "core/site.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/json_text.h"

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
  ASSERT_TRUE(wait_for_records(dir, 5, 1)) << host.err();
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

// How many times `pattern` occurs in `text`.
int occurrences(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), expression),
                                        std::sregex_iterator()));
}

// The host is stopped and started again while the unit's fire alarm stays
// raised, then stopped again while it clears: one begin, one end, in the log
// and on standard error, the end dated by the first round after the second
// restart.
TEST(RunAlarms, AnAlarmActiveAcrossARestartDoesNotBeginAgainAndOneClearedWhileDownEnds) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  const std::string site = write_site(dir, {device_entry(5, sim->where())});
  const std::string begin = "device 5: alarm begin: code \\S+, category [^,]+, name 火警故障\n";
  const std::string end = "device 5: alarm end: code \\S+, category [^,]+, name 火警故障\n";
  std::string said;
  {
    Process host(kVornhost, {"run", "--config", site});
    ASSERT_TRUE(wait_for_records(dir, 5, 1)) << host.err();
    sim->command("set input 1 1");
    ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
      return occurrences(err, begin) == 1;
    })) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
    said += host.err();
  }
  {
    Process host(kVornhost, {"run", "--config", site});
    const std::size_t before = stored_records(dir, 5).size();
    ASSERT_TRUE(wait_for_records(dir, 5, before + 3)) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
    EXPECT_EQ(occurrences(host.err(), "alarm (begin|end)"), 0) << host.err();
  }
  sim->command("set input 1 0");
  {
    Process host(kVornhost, {"run", "--config", site});
    ASSERT_TRUE(host.wait_for_errors([&](const std::string& err) {
      return occurrences(err, end) == 1;
    })) << host.err();
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
    EXPECT_EQ(occurrences(host.err(), "alarm begin"), 0) << host.err();
  }
  const Ran listed = run_to_end(kVornhost, {"alarms", "--db", history_db(dir), "--data-id", "5"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  // Named by the profile beside the plug-in.
  EXPECT_EQ(occurrences(listed.out, "  begin  \\S+  fire_alarm  Fire alarm  火警故障"), 1)
      << listed.out;
  EXPECT_EQ(
      occurrences(listed.out, "  end  \\S+  fire_alarm  Fire alarm  火警故障  \\S+  after \\d+ s"),
      1)
      << listed.out;
  EXPECT_EQ(occurrences(listed.out, "\n"), 2) << listed.out;
  EXPECT_EQ(listed.err, "");
  // A device with no events gets a line that says so, and no rows.
  const Ran none = run_to_end(kVornhost, {"alarms", "--db", history_db(dir), "--data-id", "6"});
  EXPECT_EQ(none.exit, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "vornhost: no alarm events in that range\n");

  const std::string csv = (dir / "alarms.csv").string();
  const Ran exported = run_to_end(kVornhost, {"alarms", "--db", history_db(dir), "--csv", csv});
  ASSERT_EQ(exported.exit, 0) << exported.err;
  const std::string rows = read_file(csv);
  EXPECT_EQ(rows.find("time,data_id,event,code,id,english,name,category,duration_s,by\r\n"), 0U);
  EXPECT_EQ(occurrences(rows, ",5,begin,"), 1) << rows;
  EXPECT_EQ(occurrences(rows, ",5,end,"), 1) << rows;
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
  // Standard output holds the result alone; the plug-in's lines go to standard error.
  EXPECT_EQ(ran.out, "result 1: confirmed by the unit\n");
  EXPECT_THAT(ran.err, HasSubstr("KR40::DeviceIoControl "));
  EXPECT_EQ(sim->command(std::string("get ") + GetParam().item), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlConfirmed,
    ::testing::Values(
        Confirmed{"on", {"set coil 14 0"}, {"on"}, "coil 14", "1"},
        Confirmed{"off", {"set coil 14 1"}, {"off"}, "coil 14", "0"},
        Confirmed{"temperature", {}, {"temperature", "25"}, "hr 8", "250"},
        Confirmed{"temperature_tenth", {}, {"temperature", "24.5"}, "hr 8", "245"},
        Confirmed{"temperature_plus_sign", {}, {"temperature", "+24"}, "hr 8", "240"},
        Confirmed{"temperature_minus_zero", {}, {"temperature", "-0"}, "hr 8", "0"},
        Confirmed{"humidity", {}, {"humidity", "45"}, "hr 11", "450"},
        Confirmed{"humidity_tenth", {}, {"humidity", "45.5"}, "hr 11", "455"},
        Confirmed{"off_by_signal", {"set coil 14 1"}, {"signal", "140800300010"}, "coil 14", "0"},
        Confirmed{"temperature_by_signal", {}, {"signal", "150800310010", "26"}, "hr 8", "260"},
        Confirmed{
            "temperature_tenth_by_signal", {}, {"signal", "150800310010", "26.5"}, "hr 8", "265"},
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
  EXPECT_EQ(ran.out, std::string(GetParam().result) + "\n");
  EXPECT_EQ(sim->command("get hr 8"), GetParam().setpoint);
  EXPECT_EQ(ran.err.find("SPModbus get error\n") != std::string::npos, GetParam().failed)
      << ran.err;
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

// Values the interlock or the number check refuse: exit 2 before any
// connection, nothing sent, and a message that says so. Against a port that
// never accepts: a connection would show in its backlog.
TEST(ControlInterlock, RefusesBeforeConnectingAndSaysWhy) {
  SilentListener unit;
  const std::string link = "tcp:127.0.0.1:" + std::to_string(unit.port());
  struct Case {
    std::vector<std::string> words;
    const char* says;
  };
  const Case kCases[] = {
      {{"temperature", "100"}, "temperature: 100 °C is outside the interlock of 0 to 50 °C"},
      {{"temperature", "6553"}, "temperature: 6553 °C is outside the interlock of 0 to 50 °C"},
      {{"humidity", "101"}, "humidity: 101 % is outside the interlock of 0 to 100 %"},
      {{"temperature", "50.1"}, "temperature: 50.1 °C is outside the interlock of 0 to 50 °C"},
      {{"--force", "temperature", "6554"},
       "temperature: 6554 °C is more than the unit's setpoint register can hold (0 to 6553.5 °C"},
      {{"temperature", "24.55"}, "temperature: \"24.55\" is not a number with at most one decimal"},
      {{"signal", "150800340010", "abc"}, "humidity: \"abc\" is not a number with at most one"},
      {{"signal", "150800340010", ""}, "humidity: \"\" is not a number with at most one"},
      {{"signal", "150800310010", "NaN"}, "temperature: \"NaN\" is not a number with at most"},
      {{"signal", "150800310010", "1e308"}, "temperature: \"1e308\" is not a number with at"},
      {{"--force", "signal", "150800310010", "6553.6"},
       "temperature: 6553.6 °C is more than the unit's setpoint register can hold"},
      {{"register", "8", "65535"},
       "register: 65535 for register 8 (the temperature setpoint, in tenths of °C) is outside "
       "the interlock of 0 to 500"},
      {{"registers", "10", "0", "1001"}, "registers: 1001 for register 11"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args{"control", "--plugin", kPlugin, "--link", link};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Ran ran = run_to_end(kVornhost, args);
    EXPECT_EQ(ran.exit, 2) << c.says;
    EXPECT_THAT(ran.err, StartsWith(std::string("vornhost: ") + c.says));
    EXPECT_THAT(ran.err, HasSubstr("nothing was sent"));
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_FALSE(unit.was_connected());
}

TEST(ControlInterlock, ForceSendsWhatTheRegisterCanCarry) {
  auto sim = start_sim();
  const Ran ran = vornhost("control", *sim, {"--force", "temperature", "60"});
  EXPECT_EQ(ran.exit, 0) << ran.err;
  EXPECT_EQ(ran.out, "result 1: confirmed by the unit\n");
  EXPECT_EQ(sim->command("get hr 8"), "600");
  const Ran by_signal = vornhost("control", *sim, {"--force", "signal", "150800340010", "120"});
  EXPECT_EQ(by_signal.exit, 0) << by_signal.err;
  EXPECT_EQ(sim->command("get hr 11"), "1200");
  const Ran raw = vornhost("control", *sim, {"--force", "register", "8", "900"});
  EXPECT_EQ(raw.exit, 0) << raw.err;
  EXPECT_EQ(sim->command("get hr 8"), "900");
}

TEST(ControlUnknownSignal, SendsNothingAndSaysSo) {
  auto sim = start_sim();
  const Ran ran = vornhost("control", *sim, {"signal", "999999999999"});
  EXPECT_EQ(ran.exit, 1);
  EXPECT_EQ(ran.out, "result -1: nothing was sent: the device takes no action on this command\n");
}

// Standard output is the document and nothing else, so that it can be piped
// into a JSON tool: parsed strictly, as a whole.
Json::Value whole_document(const std::string& out) {
  try {
    return parse_json_input(out, "snapshot output");
  } catch (const JsonInputError& e) {
    ADD_FAILURE() << e.what() << " in:\n" << out;
    return Json::Value();
  }
}

TEST(Snapshot, PrintsTheUnitsValuesAsOneDocument) {
  auto sim = start_sim();
  ASSERT_EQ(sim->command("set ir 3 231"), "ok");
  ASSERT_EQ(sim->command("set ir 2 105"), "ok");  // hundredths
  ASSERT_EQ(sim->command("set ir 5 52"), "ok");
  ASSERT_EQ(sim->command("set coil 14 1"), "ok");
  ASSERT_EQ(sim->command("set input 1 1"), "ok");
  std::map<std::string, Json::Value> forms;
  for (const char* form : {"", "--pretty", "--raw"}) {
    std::vector<std::string> words;
    if (*form != '\0') words.push_back(form);
    const Ran ran = vornhost("snapshot", *sim, words);
    ASSERT_EQ(ran.exit, 0) << ran.err;
    const Json::Value document = whole_document(ran.out);
    const bool raw = std::string(form) == "--raw";
    // As the register holds it, but for the device's own rendering.
    const char* kShown[][2] = {
        {"回风温度当前值", "23.1,"}, {"当前电源电压", "1.05,"}, {"回风：室外温度", "5.2,"}};
    const std::string separator = std::string(form) == "--pretty" ? "\" : " : "\":";
    for (const auto& [key, text] : kShown) {
      if (!raw) {
        EXPECT_THAT(ran.out, HasSubstr("\"" + std::string(key) + separator + text));
      }
    }
    if (raw) {
      EXPECT_THAT(ran.out, HasSubstr(":23.100000381469727,"));
      EXPECT_DOUBLE_EQ(document["回风温度当前值"].asDouble(), 23.100000381469727);
    } else {
      EXPECT_EQ(document["回风温度当前值"].asDouble(), 23.1) << form;
    }
    EXPECT_EQ(document["开关机"].asString(), "开机");
    EXPECT_EQ(document["火警故障"].asString(), "告警");
    EXPECT_TRUE(document["AlertArray"]["火警故障"].asBool());
    // The plug-in's own lines went to standard error.
    EXPECT_THAT(ran.err, HasSubstr("rvSize is 126\n"));
    forms[form] = document;
    if (std::string(form) == "") {
      // One line of UTF-8 text, no escapes.
      EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1);
      EXPECT_THAT(ran.out, HasSubstr("\"火警故障\":\"告警\""));
      EXPECT_EQ(ran.out.find("\\u"), std::string::npos);
    } else if (std::string(form) == "--pretty") {
      EXPECT_THAT(ran.out, HasSubstr("\n  \"火警故障\" : \"告警\""));
    } else {
      // As the device renders it: escaped, on one line.
      EXPECT_THAT(ran.out, HasSubstr("\\u706b\\u8b66\\u6545\\u969c"));
    }
  }
  // The same document in each form, but for the round's time and the raw
  // form's float noise.
  for (auto& [form, document] : forms) document.removeMember("更新时间");
  EXPECT_EQ(forms[""], forms["--pretty"]);
  EXPECT_EQ(forms[""].getMemberNames(), forms["--raw"].getMemberNames());
  for (const std::string& key : forms[""].getMemberNames()) {
    if (!forms[""][key].isDouble()) {
      EXPECT_EQ(forms[""][key], forms["--raw"][key]) << key;
    } else {
      EXPECT_NEAR(forms[""][key].asDouble(), forms["--raw"][key].asDouble(), 1e-5) << key;
    }
  }
}

TEST(Snapshot, TellsTheAlarmSchemeAndUnreadSettingsAtStart) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "unit.json") << R"({"appSetting": {"b_mode": 9}, "appSettings": {}})";
  auto sim = start_sim();
  const Ran ran = vornhost("snapshot", *sim, {"--settings", (dir / "unit.json").string()});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("device 1: alarm codes of the fallback scheme (b_mode 9)\n"));
  EXPECT_THAT(ran.err, HasSubstr("device 1: settings member \"appSettings\" is not read by the "
                                 "plug-in; it reads appSetting and thresholdSetting\n"));
}

TEST(Snapshot, OfARoundThatDoesNotCompleteIsAnError) {
  auto sim = start_sim({"--fault", "drop 2"});
  const Ran ran = vornhost("snapshot", *sim, {});
  EXPECT_EQ(ran.exit, 1);
  EXPECT_THAT(
      ran.err,
      HasSubstr("\nvornhost: the round did not complete: read input registers 136..144 of slave 1 "
                "failed: time-out (no answer within 500 ms)\n"));
  EXPECT_EQ(ran.out, "");
}

struct Stamp {
  unsigned year, month, day, hour, minute, second;
};

// A record as the poll leaves it, stamped, with the given flag bytes set.
std::string record_with(unsigned data_id, std::initializer_list<std::size_t> flags,
                        Stamp stamp = {2024, 3, 5, 9, 7, 3}) {
  std::string record(kRecordSize, '\0');
  for (int i = 0; i < 4; ++i) record[i] = static_cast<char>(data_id >> (8 * i));
  record[8] = static_cast<char>(231);  // input register 3, return air 23.1
  for (std::size_t flag : flags) record[flag] = 1;
  const unsigned parts[] = {stamp.year & 0xFF, stamp.year >> 8, stamp.month, stamp.day,
                            stamp.hour,        stamp.minute,    stamp.second};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    record[kTimeStampAt + i] = static_cast<char>(parts[i]);
  }
  return record;
}

// The time a record's stamp holds, as replay writes it and as the snapshot does.
std::string stamp_text(const std::string& record, bool padded) {
  const auto byte = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(record[kTimeStampAt + at]));
  };
  char text[64];
  std::snprintf(text, sizeof text, padded ? "%04u-%02u-%02u %02u:%02u:%02u" : "%u-%u-%u %u:%u:%u",
                year_of(record), byte(2), byte(3), byte(4), byte(5), byte(6));
  return text;
}

std::vector<Json::Value> lines_of(const std::string& text) {
  std::istringstream lines(text);
  std::vector<Json::Value> decoded;
  for (std::string line; std::getline(lines, line);) decoded.push_back(parse_json(line));
  return decoded;
}

Ran replay(const std::filesystem::path& history, const std::string& out,
           std::vector<std::string> more = {}) {
  std::vector<std::string> args{"replay", "--plugin", kPlugin, "--data-id", "5", "--out", out};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(history.string());
  return run_to_end(kVornhost, args);
}

// A unit whose clock was never set stamps impossible times: such a record is
// replayed as it is, marked, and counted once at the end; the plug-in's own
// lines stay out of standard error unless a file is named for them.
TEST(Replay, MarksARecordWhoseStampIsNoTimeAndKeepsThePluginsLinesAside) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "kr40-5.history", std::ios::binary)
      << record_with(5, {}) << record_with(5, {}, {2026, 13, 32, 25, 61, 61});
  const std::string log = (dir / "plugin.log").string();
  for (const bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "--plugin-log" : "no log");
    std::vector<std::string> more;
    if (logged) more = {"--plugin-log", log};
    const Ran ran = replay(dir / "kr40-5.history", "-", more);
    ASSERT_EQ(ran.exit, 0) << ran.err;
    const std::vector<Json::Value> decoded = lines_of(ran.out);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_FALSE(decoded[0].isMember("time_valid"));
    EXPECT_EQ(decoded[1]["time"].asString(), "2026-13-32 25:61:61");
    EXPECT_EQ(decoded[1]["time_valid"], Json::Value(false));
    EXPECT_EQ(occurrences(ran.err, "warning: 1 record has a stamp that is no possible time"), 1u)
        << ran.err;
    EXPECT_THAT(ran.err, Not(HasSubstr("rvSize is 126")));
  }
  EXPECT_THAT(read_file(log), HasSubstr("rvSize is 126"));
}

TEST(Replay, DecodesEachRecordIntoItsTimeChecksAndSnapshot) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "kr40-5.history", std::ios::binary)
      << record_with(5, {}) << record_with(5, {157, 244}, {2024, 12, 31, 23, 59, 58});
  const Ran ran = replay(dir / "kr40-5.history", (dir / "out.jsonl").string());
  ASSERT_EQ(ran.exit, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  const std::vector<Json::Value> decoded = lines_of(read_file(dir / "out.jsonl"));
  ASSERT_EQ(decoded.size(), 2u);
  for (const Json::Value& round : decoded) {
    ASSERT_EQ(round.size(), 4u);
    EXPECT_EQ(round["data_id"].asUInt(), 5u);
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
  EXPECT_EQ(decoded[0]["time"].asString(), "2024-03-05 09:07:03");
  EXPECT_EQ(decoded[0]["snapshot"]["更新时间"].asString(), "2024-3-5 9:7:3");
  EXPECT_EQ(decoded[1]["time"].asString(), "2024-12-31 23:59:58");
  EXPECT_EQ(decoded[1]["snapshot"]["更新时间"].asString(), "2024-12-31 23:59:58");
  EXPECT_FALSE(decoded[0]["checks"][0]["active"].asBool());
  EXPECT_TRUE(decoded[1]["checks"][0]["active"].asBool());
  EXPECT_EQ(decoded[0]["snapshot"]["火警故障"].asString(), "正常");
  EXPECT_EQ(decoded[1]["snapshot"]["火警故障"].asString(), "告警");
  int active = 0;
  for (const Json::Value& check : decoded[1]["checks"]) active += check["active"].asBool();
  EXPECT_EQ(active, 2);
}

// The history that `run` stored over several seconds, replayed from its
// database: each record comes back with the time of its own round, not the
// moment of the replay.
TEST(Replay, DatesEachRecordOfARunByItsOwnStamp) {
  const auto dir = scratch_dir();
  auto sim = start_sim();
  {
    Process host(kVornhost, {"run", "--config", write_site(dir, {device_entry(5, sim->where())})});
    ASSERT_TRUE(wait_for_records(dir, 5, 14)) << host.err();  // 200 ms apart
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
  }
  const std::vector<std::string> records = stored_records(dir, 5);
  const Ran ran = run_to_end(kVornhost, {"replay", "--plugin", kPlugin, "--data-id", "5", "--out",
                                         "-", "--db", history_db(dir)});
  ASSERT_EQ(ran.exit, 0) << ran.err;
  const std::vector<Json::Value> decoded = lines_of(ran.out);
  ASSERT_EQ(decoded.size(), records.size());
  std::set<std::string> seconds;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::string& record = records[i];
    EXPECT_EQ(decoded[i]["time"].asString(), stamp_text(record, true)) << "record " << i;
    EXPECT_EQ(decoded[i]["snapshot"]["更新时间"].asString(), stamp_text(record, false));
    EXPECT_EQ(decoded[i]["data_id"].asUInt(), 5u);
    if (i > 0) {
      EXPECT_LE(decoded[i - 1]["time"].asString(), decoded[i]["time"].asString());
    }
    seconds.insert(decoded[i]["time"].asString());
  }
  EXPECT_GE(seconds.size(), 3u);
}

TEST(Replay, SelectsTheRecordsFromAndToLocalTimes) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "h", std::ios::binary)
      << record_with(5, {}, {2024, 3, 5, 10, 0, 0}) << record_with(5, {}, {2024, 3, 5, 10, 0, 5})
      << record_with(5, {}, {2024, 3, 5, 10, 1, 59}) << record_with(5, {}, {2024, 3, 5, 11, 0, 0});
  struct Case {
    std::vector<std::string> range;
    std::vector<std::string> times;
  };
  const Case kCases[] = {
      {{"--from", "2024-03-05 10:00:05", "--to", "2024-03-05 10:01"},
       {"2024-03-05 10:00:05", "2024-03-05 10:01:59"}},
      {{"--from", "2024-03-05T10:01"}, {"2024-03-05 10:01:59", "2024-03-05 11:00:00"}},
      {{"--to", "2024-03-05 10:00:00"}, {"2024-03-05 10:00:00"}},
      {{"--from", "2024-03-06"}, {}},
      {{"--to", "2024-03-05"},
       {"2024-03-05 10:00:00", "2024-03-05 10:00:05", "2024-03-05 10:01:59",
        "2024-03-05 11:00:00"}},
  };
  for (const Case& c : kCases) {
    const Ran ran = replay(dir / "h", "-", c.range);
    ASSERT_EQ(ran.exit, 0) << ran.err;
    std::vector<std::string> times;
    for (const Json::Value& line : lines_of(ran.out)) times.push_back(line["time"].asString());
    EXPECT_EQ(times, c.times) << c.range[1];
  }
  for (const char* bad : {"2024-13-01", "yesterday", "2024-03-05 24:00"}) {
    const Ran ran = replay(dir / "h", "-", {"--from", bad});
    EXPECT_EQ(ran.exit, 2);
    EXPECT_THAT(ran.err, StartsWith(std::string("vornhost: --from: \"") + bad + "\" is not"));
    EXPECT_EQ(ran.out, "");
  }
  const Ran backwards = replay(dir / "h", "-", {"--from", "2024-03-06", "--to", "2024-03-05"});
  EXPECT_EQ(backwards.exit, 2);
  EXPECT_EQ(backwards.err, "vornhost: --to 2024-03-05 is before --from 2024-03-06\n");
}

TEST(Replay, RefusesAnOutputThatIsTheHistoryItself) {
  const auto dir = scratch_dir();
  const std::string history = record_with(5, {}) + record_with(5, {157});
  std::ofstream(dir / "kr40-5.history", std::ios::binary) << history;
  std::filesystem::create_symlink(dir / "kr40-5.history", dir / "link");
  std::filesystem::create_hard_link(dir / "kr40-5.history", dir / "hard");
  for (const char* out : {"kr40-5.history", "link", "hard"}) {
    const Ran ran = replay(dir / "kr40-5.history", (dir / out).string());
    EXPECT_EQ(ran.exit, 2) << out;
    EXPECT_EQ(ran.err, "vornhost: --out " + (dir / out).string() +
                           " is the history file itself; nothing was read or written\n");
    EXPECT_EQ(read_file(dir / "kr40-5.history"), history);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);
}

TEST(Replay, ThatFailsLeavesTheOutputAsItWasAndSaysWhy) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "torn", std::ios::binary) << record_with(5, {}).substr(1);
  std::ofstream(dir / "whole", std::ios::binary) << record_with(5, {});
  std::ofstream(dir / "out.jsonl") << "kept\n";
  const Ran torn = replay(dir / "torn", (dir / "out.jsonl").string());
  EXPECT_EQ(torn.exit, 1);
  EXPECT_EQ(torn.err.substr(torn.err.find("vornhost: ")),
            "vornhost: " + (dir / "torn").string() +
                ": 367 bytes are not whole records of 368 "
                "bytes\n");
  EXPECT_EQ(read_file(dir / "out.jsonl"), "kept\n");
  // Nothing left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);

  // A folder that is not there: said before anything is read.
  const std::string nowhere = (dir / "none" / "out.jsonl").string();
  const Ran lost = replay(dir / "whole", nowhere);
  EXPECT_EQ(lost.exit, 1);
  EXPECT_EQ(lost.err, "vornhost: cannot write " + nowhere + ": No such file or directory\n");
  const Ran absent = replay(dir / "absent", (dir / "out.jsonl").string());
  EXPECT_EQ(absent.exit, 1);
  EXPECT_EQ(absent.err,
            "vornhost: cannot read " + (dir / "absent").string() + ": No such file or directory\n");
  EXPECT_EQ(read_file(dir / "out.jsonl"), "kept\n");
}

// Every argument error: exit 2, one message naming the program and what was
// given wrong, nothing on standard output, no port opened.
TEST(Arguments, AreRefusedNamingWhatWasGiven) {
  const auto dir = scratch_dir();
  std::ofstream(dir / "site.json") << "{\"plugin\": \"p.so\",\n \"devices\": [],\n}";
  std::ofstream(dir / "twice.json") << "{\"plugin\": \"p.so\",\n \"plugin\": \"q.so\"}";
  std::ofstream(dir / "after.json") << "{\"plugin\": \"p.so\"}\n\n{}";
  const std::string link = "tcp:127.0.0.1:1";
  struct Case {
    std::vector<std::string> args;
    std::string says;  // the start of standard error
  };
  const Case kCases[] = {
      {{"bogus"},
       "vornhost: unknown command \"bogus\"; the commands are run, check, snapshot, control, "
       "replay, export, history and alarms\n"},
      {{}, "vornhost: say what to do"},
      {{"snapshot", "--plugin", kPlugin, "--link", link, "--baud", "9600"},
       "vornhost: --baud: only an rtu link has serial settings\n"},
      {{"snapshot", "--plugin", kPlugin, "--link", link, "--parity", "E", "--stop-bits", "2"},
       "vornhost: --parity, --stop-bits: only an rtu link has serial settings\n"},
      {{"snapshot", "--bogus"}, "vornhost: snapshot: no option --bogus"},
      {{"control", "--plugin", kPlugin, "--link", link, "--slave", "x", "on"},
       "vornhost: Could not convert: --slave = x"},
      {{"control", "--plugin", kPlugin, "--link", link, "--slave", "248", "on"},
       "vornhost: --slave: must be from 1 to 247\n"},
      {{"control", "--plugin", kPlugin, "--link", link, "warm"},
       "vornhost: unknown command \"warm\"; one of:"},
      {{"snapshot", "--plugin", kPlugin, "--link", link, "--pretty", "--raw"},
       "vornhost: --pretty excludes --raw"},
      // Without --config: the installed site configuration, absent here.
      {{"run"}, "vornhost: configuration: cannot read " + install_paths().site_config + ": "},
      {{"snapshot"}, "vornhost: --link is required\n"},
      {{"export", "--plugin", kPlugin}, "vornhost: --db, --data-id, --csv are required\n"},
      {{"run", "--config", (dir / "site.json").string()},
       "vornhost: configuration: " + (dir / "site.json").string() +
           ": line 3, column 1: Missing '}' or object member name\n"},
      {{"run", "--config", (dir / "twice.json").string()},
       "vornhost: configuration: " + (dir / "twice.json").string() +
           ": line 2, column 2: Duplicate key: 'plugin'\n"},
      {{"run", "--config", (dir / "after.json").string()},
       "vornhost: configuration: " + (dir / "after.json").string() +
           ": line 3, column 1: Extra non-whitespace after JSON value\n"},
      {{"run", "--config", "/dev/zero"},
       "vornhost: configuration: /dev/zero: larger than 1 MiB; not read\n"},
      {{"run", "--config", (dir / "site.json").string(), "--plugin-log",
        (dir / "no" / "log").string()},
       "vornhost: --plugin-log: cannot open " + (dir / "no" / "log").string() +
           ": No such file or directory\n"},
      {{"replay", "--plugin", kPlugin, "h"}, "vornhost: --out is required"},
  };
  for (const Case& c : kCases) {
    const Ran ran = run_to_end(kVornhost, c.args);
    EXPECT_EQ(ran.exit, 2) << c.says;
    EXPECT_THAT(ran.err, StartsWith(c.says));
    EXPECT_EQ(ran.out, "");
  }
  const Ran version = run_to_end(kVornhost, {"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_THAT(version.out, StartsWith("vornhost "));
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
      entry, [](const std::string& key) { return key; }, "");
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
