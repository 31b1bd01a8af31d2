#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/modbus.h"
#include "host/scripted_link.h"
#include "host/ttime.h"
#include "tests/support/test_host.h"

namespace {

using ::testing::ElementsAre;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A Modbus master that keeps what each delivered answer left in its buffers.
class RecordingMaster : public SPModbus {
 public:
  struct Delivery {
    tab_type table;
    unsigned count;
    std::vector<std::uint16_t> words;
    std::vector<std::uint8_t> bits;
  };
  int process_payload(tab_type table, unsigned count) override {
    deliveries.push_back({table,
                          count,
                          {register_results_, register_results_ + 2},
                          {bit_results_, bit_results_ + count}});
    return 1;
  }
  int on_error() override {
    ++errors;
    return 0;
  }
  std::vector<Delivery> deliveries;
  int errors = 0;
};

class ModbusMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    master.SetLink(link);
    master.Init(controller, 17, Json::Value());
  }
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  RecordingMaster master;
};

TEST_F(ModbusMaster, RequestsCarryTheSlaveAndTheOffsetAddress) {
  master.SetAddressOffset(-1);
  master.modbus_read_input_registers(1, 65);
  const unsigned short values[] = {7, 8, 9};
  master.modbus_write_registers(40, 3, values);
  const auto requests = link->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].slave, 17);
  EXPECT_EQ(requests[0].address, 0);
  EXPECT_EQ(requests[0].function, ModbusFunction::read_input_registers);
  EXPECT_EQ(requests[1].address, 39);
  EXPECT_EQ(requests[1].count, 3);
  EXPECT_THAT(
      std::vector<std::uint16_t>(requests[1].values.begin(), requests[1].values.begin() + 3),
      ElementsAre(7, 8, 9));
}

struct WriteCase {
  const char* what;
  int (*issue)(SPModbus&);
  std::array<std::uint16_t, 2> echo;
  bool delivered;
  std::uint16_t first_word;
  std::uint16_t second_word;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.what;
}

class WriteAnswer : public ModbusMaster, public ::testing::WithParamInterface<WriteCase> {};

// After a write the buffers carry what the unit echoed, never what was sent.
TEST_P(WriteAnswer, CarriesTheUnitsEcho) {
  const WriteCase& c = GetParam();
  c.issue(master);
  ASSERT_TRUE(link->answer_echo(c.echo[0], c.echo[1]));
  if (!c.delivered) {
    EXPECT_TRUE(master.deliveries.empty());
    EXPECT_EQ(master.errors, 1);
    return;
  }
  ASSERT_EQ(master.deliveries.size(), 1u);
  EXPECT_EQ(master.errors, 0);
  EXPECT_EQ(master.deliveries[0].words[0], c.first_word);
  if (c.second_word != 0) {
    EXPECT_EQ(master.deliveries[0].words[1], c.second_word);
  }
}

const unsigned short kTwoValues[] = {5, 6};

INSTANTIATE_TEST_SUITE_P(
    Echoes, WriteAnswer,
    ::testing::Values(
        WriteCase{"coil_on",
                  [](SPModbus& m) { return m.modbus_write_bit(14, 1); },
                  {14, 0xFF00},
                  true,
                  1,
                  0},
        WriteCase{"coil_echoed_off",
                  [](SPModbus& m) { return m.modbus_write_bit(14, 1); },
                  {14, 0},
                  true,
                  0,
                  0},
        WriteCase{"coil_not_a_state",
                  [](SPModbus& m) { return m.modbus_write_bit(14, 1); },
                  {14, 1},
                  false,
                  0,
                  0},
        WriteCase{"register",
                  [](SPModbus& m) { return m.modbus_write_register(8, 240); },
                  {8, 240},
                  true,
                  240,
                  0},
        WriteCase{"register_other_value",
                  [](SPModbus& m) { return m.modbus_write_register(8, 240); },
                  {8, 241},
                  true,
                  241,
                  0},
        WriteCase{"register_other_address",
                  [](SPModbus& m) { return m.modbus_write_register(8, 240); },
                  {9, 240},
                  false,
                  0,
                  0},
        WriteCase{"block",
                  [](SPModbus& m) { return m.modbus_write_registers(40, 2, kTwoValues); },
                  {40, 2},
                  true,
                  16,
                  2},
        WriteCase{"block_other_count",
                  [](SPModbus& m) { return m.modbus_write_registers(40, 2, kTwoValues); },
                  {40, 3},
                  true,
                  16,
                  3}),
    [](const auto& test) { return std::string(test.param.what); });

TEST_F(ModbusMaster, OnlyTheLatestRequestsAnswerIsDelivered) {
  master.modbus_read_registers(8, 1);
  master.modbus_write_register(8, 250);
  ASSERT_TRUE(link->answer_registers({111}));  // late answer to the read
  EXPECT_TRUE(master.deliveries.empty());
  EXPECT_EQ(master.errors, 0);
  EXPECT_TRUE(master.IsProcessing());
  ASSERT_TRUE(link->answer_echo(8, 250));
  ASSERT_EQ(master.deliveries.size(), 1u);
  EXPECT_EQ(master.deliveries[0].words[0], 250);
  EXPECT_FALSE(master.IsProcessing());
}

TEST_F(ModbusMaster, BitsAreOneByteEachZeroOrOne) {
  master.modbus_read_input_bits(1, 4);
  ASSERT_TRUE(link->answer_bits({0, 1, 7, 0}));
  ASSERT_EQ(master.deliveries.size(), 1u);
  EXPECT_EQ(master.deliveries[0].table, SPModbus::TAB_INPUT_BITS);
  EXPECT_THAT(master.deliveries[0].bits, ElementsAre(0, 1, 1, 0));
}

TEST_F(ModbusMaster, RequestsThatFitNoFrameFailAtOnce) {
  const unsigned short values[kMaxWriteRegisters + 1] = {};
  master.modbus_read_registers(0, 0);
  master.modbus_read_input_registers(0, kMaxReadRegisters + 1);
  master.modbus_read_bits(0, kMaxReadBits + 1);
  master.modbus_write_registers(0, kMaxWriteRegisters + 1, values);
  master.modbus_read_registers(70000, 1);
  EXPECT_EQ(master.errors, 5);
  EXPECT_TRUE(link->requests().empty());
  EXPECT_EQ(controller->failures.size(), 5u);
}

TEST_F(ModbusMaster, ADetachedDeviceGetsNoMoreAnswers) {
  master.modbus_read_registers(8, 1);
  master.Detach();
  EXPECT_FALSE(link->has_pending());
  EXPECT_FALSE(link->answer_registers({1}));
  EXPECT_TRUE(master.deliveries.empty());
}

TEST(ModbusMasterWithoutLink, ReportsTheFailure) {
  RecordingMaster master;
  master.modbus_read_registers(8, 1);
  EXPECT_EQ(master.errors, 1);
  EXPECT_FALSE(master.OpenPort());
}

TEST(ModbusErrorHook, PrintsItsLine) {
  DeviceRig rig;
  CaptureStdout();
  EXPECT_EQ(rig.device.on_error(), 0);
  EXPECT_EQ(GetCapturedStdout(), "SPModbus get error\n");
}

// Texts kept as a device keeps them; the same text is the same handle.
SharedText kept(const char* text) {
  static TextPool pool;
  return pool.keep(text);
}

rule_value check(const char* code, const char* name, bool active) {
  return rule_value{2, kept(code), kept(code), kept("cat"), kept(name), active, 1};
}

TEST(ThresholdEngine, ReportsBeginAndEndPerSignal) {
  RecordingController controller;
  TestKR40 a;
  TestKR40 b;
  // Two points may share a code; they are told apart by their names.
  EXPECT_FALSE(controller.CheckBatch(a, {check("12017", "x", false), check("12017", "y", false)}));
  EXPECT_TRUE(controller.CheckBatch(a, {check("12017", "x", true), check("12017", "y", false)}));
  EXPECT_FALSE(controller.CheckBatch(a, {check("12017", "x", true), check("12017", "y", false)}));
  EXPECT_TRUE(controller.CheckBatch(b, {check("12017", "x", true)}));  // another device
  EXPECT_TRUE(controller.CheckBatch(a, {check("12017", "x", false), check("12017", "y", true)}));
  ASSERT_EQ(controller.alarms.size(), 4u);
  EXPECT_TRUE(controller.alarms[0].began);
  EXPECT_EQ(controller.alarms[0].check.name, "x");
  EXPECT_TRUE(controller.alarms[1].began);  // device b
  EXPECT_FALSE(controller.alarms[2].began);
  EXPECT_EQ(controller.alarms[2].check.name, "x");
  EXPECT_TRUE(controller.alarms[3].began);
  EXPECT_EQ(controller.alarms[3].check.name, "y");

  controller.Forget(a);
  EXPECT_FALSE(controller.CheckBatch(a, {check("12017", "y", false)}));
}

// The engine remembers where each check stood in the last round; a signal that
// moves, or a place that another signal takes, must not carry a state across.
TEST(ThresholdEngine, StatesFollowTheSignalNotItsPlaceInTheBatch) {
  struct Round {
    std::vector<rule_value> batch;
    std::vector<std::pair<bool, std::string>> reported;  // began, code and name
  };
  const Round rounds[] = {
      {{check("A", "x", true), check("A", "y", false)}, {{true, "A x"}}},
      {{check("A", "y", false), check("A", "x", true)}, {}},  // the same signals swapped
      {{check("A", "y", true), check("B", "x", true)}, {{true, "A y"}, {true, "B x"}}},
      {{check("A", "x", false)}, {{false, "A x"}}},  // remembered while it was away
      {{check("A", "x", false), check("A", "y", true), check("B", "x", true)}, {}},
      {{check("A", "x", false), check("A", "y", true), check("B", "x", false)}, {{false, "B x"}}},
  };
  RecordingController controller;
  TestKR40 device;
  for (std::size_t r = 0; r < std::size(rounds); ++r) {
    controller.alarms.clear();
    EXPECT_EQ(controller.CheckBatch(device, rounds[r].batch), !rounds[r].reported.empty())
        << "round " << r;
    std::vector<std::pair<bool, std::string>> reported;
    for (const auto& event : controller.alarms) {
      reported.emplace_back(event.began, event.check.code.str() + " " + event.check.name.str());
    }
    EXPECT_EQ(reported, rounds[r].reported) << "round " << r;
  }
  controller.Forget(device);
  EXPECT_TRUE(controller.CheckBatch(device, {check("A", "y", false), check("B", "z", true)}));
}

// Random rounds, through a device's own intake, judged against a plain map of
// each signal's last state: signals come and go, change places, share codes
// or names, and some rounds carry equal texts under other handles.
TEST(ThresholdEngine, AgreesWithAPlainMapOverRandomRounds) {
  const char* codes[] = {"12017", "12018", "601400101001", ""};
  const char* names[] = {"x", "y", "火警故障", "a name longer than any short string buffer"};
  TextPool other_pool;
  std::mt19937 random(2027);
  RecordingController controller;
  TestKR40 device;
  std::map<std::pair<std::string, std::string>, bool> model;
  for (int round = 0; round < 2000; ++round) {
    const bool other_handles = random() % 7 == 0;
    std::vector<rule_value> batch;
    std::set<std::pair<std::string, std::string>> in_round;
    const std::size_t length = random() % 9;
    for (std::size_t k = 0; k < length; ++k) {
      const std::string code = codes[random() % std::size(codes)];
      const std::string name = names[random() % std::size(names)];
      if (!in_round.insert({code, name}).second) continue;  // a signal once a round
      const bool active = random() % 3 == 0;
      if (other_handles) {
        batch.push_back(rule_value{2, other_pool.keep(code), other_pool.keep(code),
                                   other_pool.keep("cat"), other_pool.keep(name), active, 1});
      } else {
        device.CheckThresholdBool(2, code, code, "cat", name, active, 1);
      }
    }
    if (!other_handles) {
      batch = device.rule_batch_;
      device.ClearRuleBatch();
    }
    std::vector<std::pair<bool, std::string>> expected;
    for (const rule_value& check : batch) {
      bool& state = model[{check.code.str(), check.name.str()}];
      if (state != check.active) {
        expected.emplace_back(check.active, check.code.str() + "\n" + check.name.str());
      }
      state = check.active;
    }
    controller.alarms.clear();
    EXPECT_EQ(controller.CheckBatch(device, batch), !expected.empty()) << "round " << round;
    std::vector<std::pair<bool, std::string>> reported;
    for (const auto& event : controller.alarms) {
      reported.emplace_back(event.began, event.check.code.str() + "\n" + event.check.name.str());
    }
    ASSERT_EQ(reported, expected) << "round " << round;
  }
}

TEST(TimeStamp, YearLowByteFirstThenOneByteEach) {
  using namespace boost::posix_time;
  const ptime t(boost::gregorian::date(2024, 12, 31), hours(23) + minutes(59) + seconds(5));
  EXPECT_THAT(get_ttime(t), ElementsAre(232, 7, 12, 31, 23, 59, 5));
  EXPECT_THAT(get_ttime(ptime()), ElementsAre(0, 0, 0, 0, 0, 0, 0));
}

}  // namespace

namespace {

// Entries are reused across rounds: a shorter round after a longer one must
// not carry stale checks or texts.
TEST(CheckBatch, ClearedBatchHoldsOnlyTheNextRoundsChecks) {
  TestKR40 device;
  const std::string long_name(40, 'n');
  for (unsigned short seq = 1; seq <= 3; ++seq) {
    device.CheckThresholdBool(2, "601400101001", "601400101001", "其它故障告警", long_name, true,
                              seq);
  }
  device.ClearRuleBatch();
  EXPECT_TRUE(device.rule_batch_.empty());
  device.CheckThresholdBool(2, "12017", "12018", "其他告警", "x", false, 9);
  device.CheckThresholdBool(3, "A", "B", "", "", true, 10);
  ASSERT_EQ(device.rule_batch_.size(), 2u);
  const rule_value& first = device.rule_batch_[0];
  EXPECT_EQ(first.kind, 2);
  EXPECT_EQ(first.code, "12017");
  EXPECT_EQ(first.code2, "12018");
  EXPECT_EQ(first.category, "其他告警");
  EXPECT_EQ(first.name, "x");
  EXPECT_FALSE(first.active);
  EXPECT_EQ(first.seq, 9);
  EXPECT_EQ(device.rule_batch_[1].name, "");
  EXPECT_EQ(device.rule_batch_[1].kind, 3);
  device.ClearRuleBatch();
  for (unsigned short seq = 1; seq <= 4; ++seq) {
    device.CheckThresholdBool(2, "c", "c", "k", "m", false, seq);
  }
  ASSERT_EQ(device.rule_batch_.size(), 4u);
  for (const rule_value& check : device.rule_batch_) EXPECT_EQ(check.name, "m");
}

}  // namespace

namespace {

// Texts are compared a word at a time with the last word overlapping: a
// difference at any place of any length must show, a shared prefix must not
// pass for equal.
TEST(SameText, FindsADifferenceAtEveryPlaceOfEveryLength) {
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    const std::string copy = text;  // other storage, equal bytes
    EXPECT_TRUE(same_text(text, copy)) << length;
    for (std::size_t place = 0; place < length; ++place) {
      std::string other = text;
      other[place] = static_cast<char>(other[place] ^ 0x80);
      EXPECT_FALSE(same_text(text, other)) << length << " at " << place;
    }
    EXPECT_FALSE(same_text(text, text + "a")) << length;
    EXPECT_FALSE(same_text(text + "a", text)) << length;
  }
}

// A device may hand its texts over in the same string objects every round and
// change what they hold: the batch must carry what they hold now.
TEST(CheckBatch, ATextChangedWhereItStandsIsTakenAnew) {
  TestKR40 device;
  std::string code = "601400101001";
  std::string code2 = "601400101001";  // equal to the code, in storage of its own
  std::string category = "其它故障告警";
  std::string name = "送风温湿度板通讯掉线";
  struct Change {
    std::string* text;
    std::size_t place;  // the byte changed
  };
  const Change changes[] = {
      {&code, 0}, {&code, 11}, {&code2, 5}, {&category, 17}, {&name, 8}, {&name, 29},
  };
  const auto round = [&] {
    device.CheckThresholdBool(2, code, code, category, name, false, 1);  // code2 is the code
    device.CheckThresholdBool(2, code, code2, category, name, true, 2);
    const std::vector<rule_value> batch = device.rule_batch_;
    device.ClearRuleBatch();
    return batch;
  };
  round();
  for (const Change& change : changes) {
    round();  // the slots hold these texts already
    (*change.text)[change.place] = static_cast<char>((*change.text)[change.place] + 1);
    const std::vector<rule_value> batch = round();
    ASSERT_EQ(batch.size(), 2u);
    // Compared as plain strings, not by the comparison under test.
    for (const rule_value& check : batch) {
      EXPECT_EQ(check.code.str(), code) << change.place;
      EXPECT_EQ(check.category.str(), category) << change.place;
      EXPECT_EQ(check.name.str(), name) << change.place;
    }
    EXPECT_EQ(batch[0].code2.str(), code) << change.place;
    EXPECT_EQ(batch[1].code2.str(), code2) << change.place;
  }
}

}  // namespace
