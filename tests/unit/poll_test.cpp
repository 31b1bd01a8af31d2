#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/test_host.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

struct Read {
  ModbusFunction function;
  int start;
  int count;
  bool operator==(const Read& o) const {
    return function == o.function && start == o.start && count == o.count;
  }
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "fn " << static_cast<int>(r.function) << " @" << r.start << " x" << r.count;
}

std::vector<Read> reads_of(const ScriptedLink& link) {
  std::vector<Read> reads;
  for (const auto& r : link.requests()) reads.push_back({r.function, r.address, r.count});
  return reads;
}

// A unit whose every item holds a value derived from its address, so that a
// byte out of place shows.
void fill_distinct(FakeUnit& unit) {
  for (int a = 0; a < 400; ++a) {
    unit.input_registers[a] = static_cast<std::uint16_t>(0x1000 + a * 3);
    unit.holding_registers[a] = static_cast<std::uint16_t>(0x2000 + a * 5);
    unit.coils[a] = static_cast<std::uint8_t>(a % 2);
    unit.discrete_inputs[a] = static_cast<std::uint8_t>((a % 3) == 0);
  }
}

class PollRound : public ::testing::Test {
 protected:
  void SetUp() override {
    fill_distinct(*rig.unit);
    rig.device.b_mode_ = 3;  // no alarm checks: the round's own steps only
  }
  DeviceRig rig;
};

TEST_F(PollRound, ElevenReadsInOrder) {
  rig.round();
  const std::vector<Read> expected = {
      {ModbusFunction::read_input_registers, 1, 65},
      {ModbusFunction::read_input_registers, 136, 9},
      {ModbusFunction::read_holding_registers, 8, 1},
      {ModbusFunction::read_holding_registers, 13, 1},
      {ModbusFunction::read_coils, 14, 1},
      {ModbusFunction::read_discrete_inputs, 1, 11},
      {ModbusFunction::read_discrete_inputs, 16, 5},
      {ModbusFunction::read_discrete_inputs, 31, 6},
      {ModbusFunction::read_discrete_inputs, 48, 4},
      {ModbusFunction::read_discrete_inputs, 64, 60},
      {ModbusFunction::read_discrete_inputs, 188, 118},
  };
  EXPECT_THAT(reads_of(*rig.link), ElementsAreArray(expected));
  for (const auto& r : rig.link->requests()) EXPECT_EQ(r.slave, 1);
}

TEST_F(PollRound, AnswersLandOnTheirRecordBytes) {
  FakeUnit& unit = *rig.unit;
  unit.input_registers[1] = 0xABCD;
  unit.input_registers[65] = 0x1234;
  unit.input_registers[136] = 0x0102;
  unit.input_registers[144] = 0xFEDC;
  unit.holding_registers[8] = 0x00F0;
  unit.holding_registers[13] = 0x01F4;
  unit.coils[14] = 1;
  unit.discrete_inputs[1] = 1;
  unit.discrete_inputs[188] = 1;
  unit.discrete_inputs[305] = 1;
  unit.discrete_inputs[304] = 0;
  rig.round();

  const std::uint8_t* b = rig.device.bytes();
  struct Landing {
    std::size_t offset;
    std::uint8_t value;
  };
  const Landing landings[] = {
      {4, 0xCD},   {5, 0xAB},    // input register 1, low byte first
      {132, 0x34}, {133, 0x12},  // input register 65
      {134, 0x02}, {135, 0x01},  // input register 136
      {150, 0xDC}, {151, 0xFE},  // input register 144
      {152, 0xF0}, {153, 0x00},  // holding register 8
      {154, 0xF4}, {155, 0x01},  // holding register 13
      {156, 1},                  // coil 14
      {157, 1},                  // discrete input 1
      {243, 1},                  // discrete input 188
      {359, 0},    {360, 1},     // discrete inputs 304, 305
  };
  for (const Landing& l : landings) EXPECT_EQ(b[l.offset], l.value) << "record byte " << l.offset;

  // Every read block, compared item by item with what the unit holds.
  for (int n = 2; n <= 64; ++n) {
    EXPECT_EQ(kr40::word_at(rig.device.record_, 4 + 2 * (n - 1)), unit.input_registers[n]) << n;
  }
  for (int n = 189; n <= 304; ++n) EXPECT_EQ(b[243 + (n - 188)], unit.discrete_inputs[n]) << n;
  for (int n = 64; n <= 123; ++n) EXPECT_EQ(b[183 + (n - 64)], unit.discrete_inputs[n]) << n;
}

TEST_F(PollRound, CompletedRoundIsStampedPublishedAndStoredOnce) {
  CaptureStdout();
  rig.round();
  const std::string out = GetCapturedStdout();

  auto& c = *rig.controller;
  ASSERT_EQ(c.published.size(), 1u);
  EXPECT_EQ(c.published[0].data_id, 5156);
  EXPECT_FALSE(c.published[0].flag);
  ASSERT_EQ(c.published[0].data.size(), 368u);
  EXPECT_EQ(0, std::memcmp(c.published[0].data.data(), rig.device.bytes(), 368));
  ASSERT_EQ(c.history.size(), 1u);
  EXPECT_EQ(c.history[0], c.published[0].data);
  EXPECT_EQ(c.batches.size(), 1u);

  EXPECT_TRUE(rig.device.data_ready_);
  const ttime_t stamp = get_ttime(rig.device.last_update_);
  EXPECT_EQ(0, std::memcmp(rig.device.bytes() + 361, stamp.data(), 7));
  EXPECT_EQ(rig.device.last_update_.time_of_day().fractional_seconds(), 0);
  EXPECT_EQ(rig.device.check_seq_, 1);
  EXPECT_FALSE(rig.device.threshold_flag_);
  EXPECT_EQ(rig.device.resets, 1);
  EXPECT_EQ(rig.device.request_step_, 21);
  EXPECT_FALSE(rig.link->has_pending());
  EXPECT_NE(out.find("rvSize is 0\n"), std::string::npos) << out;
}

TEST_F(PollRound, LastStepEndsTheExchange) {
  rig.device.request_step_ = 21;
  EXPECT_EQ(rig.device.process_payload(SPModbus::TAB_INPUT_BITS, 118), 0);
  EXPECT_EQ(rig.controller->published.size(), 1u);
  rig.device.request_step_ = 11;
  EXPECT_EQ(rig.device.process_payload(SPModbus::TAB_INPUT_REGISTERS, 65), 1);
  EXPECT_EQ(rig.device.request_step_, 12);
}

TEST_F(PollRound, RefreshInMidRoundStartsOverAndKeepsCopiedBytes) {
  rig.device.RefreshStatus();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.unit->answer_one(*rig.link));  // steps 11..14
  ASSERT_EQ(rig.device.request_step_, 15);
  const std::uint16_t first_word = kr40::word_at(rig.device.record_, 4);

  rig.link->clear_requests();
  rig.unit->input_registers[1] = 0x7777;
  rig.device.RefreshStatus();
  EXPECT_EQ(rig.device.request_step_, 11);
  EXPECT_THAT(reads_of(*rig.link),
              ElementsAreArray({Read{ModbusFunction::read_input_registers, 1, 65}}));
  EXPECT_EQ(kr40::word_at(rig.device.record_, 4), first_word);

  // The coil read of the abandoned round is answered first; its answer must
  // not be taken as the new round's first step.
  rig.unit->serve(*rig.link);
  EXPECT_EQ(rig.controller->published.size(), 1u);
  EXPECT_EQ(kr40::word_at(rig.device.record_, 4), 0x7777);
}

TEST_F(PollRound, UnknownStepsChangeNothing) {
  rig.round();
  const std::vector<std::uint8_t> before(rig.device.bytes(), rig.device.bytes() + 368);
  rig.link->clear_requests();
  for (int step : {0, 10, 22, 99, 300}) {
    rig.device.request_step_ = step;
    EXPECT_EQ(rig.device.process_payload(SPModbus::TAB_REGISTERS, 1), 1) << step;
    EXPECT_EQ(rig.device.request_step_, step);
  }
  EXPECT_EQ(std::vector<std::uint8_t>(rig.device.bytes(), rig.device.bytes() + 368), before);
  EXPECT_TRUE(rig.link->requests().empty());
  EXPECT_EQ(rig.controller->published.size(), 1u);
}

struct FailedExchange {
  const char* what;
  int failing_step;
  ModbusReply reply;
};

ModbusReply error_reply(LinkError error) {
  ModbusReply r;
  r.error = error;
  return r;
}

ModbusReply short_reply(std::size_t registers, std::size_t bits) {
  ModbusReply r;
  r.registers.assign(registers, 0x5555);
  r.bits.assign(bits, 1);
  return r;
}

void PrintTo(const FailedExchange& c, std::ostream* os) {
  *os << c.what;
}

class FailedExchangeTest : public PollRound,
                           public ::testing::WithParamInterface<FailedExchange> {};

TEST_P(FailedExchangeTest, CopiesNothingAndTheNextRefreshRecovers) {
  const FailedExchange& param = GetParam();
  rig.device.RefreshStatus();
  while (rig.device.request_step_ < param.failing_step)
    ASSERT_TRUE(rig.unit->answer_one(*rig.link));
  const std::vector<std::uint8_t> before(rig.device.bytes(), rig.device.bytes() + 368);

  CaptureStdout();
  ASSERT_TRUE(rig.link->answer(param.reply));
  EXPECT_EQ(GetCapturedStdout(), "SPModbus get error\n");
  EXPECT_EQ(std::vector<std::uint8_t>(rig.device.bytes(), rig.device.bytes() + 368), before);
  EXPECT_EQ(rig.device.request_step_, param.failing_step);
  EXPECT_FALSE(rig.link->has_pending());
  EXPECT_TRUE(rig.controller->published.empty());
  ASSERT_EQ(rig.controller->failures.size(), 1u);

  rig.round();
  EXPECT_EQ(rig.controller->published.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedExchangeTest,
    ::testing::Values(FailedExchange{"timeout", 11, error_reply(LinkError::timeout)},
                      FailedExchange{"exception", 13, error_reply(LinkError::exception)},
                      FailedExchange{"crc", 21, error_reply(LinkError::crc)},
                      FailedExchange{"short_registers", 11, short_reply(64, 0)},
                      FailedExchange{"long_registers", 12, short_reply(10, 0)},
                      FailedExchange{"short_bits", 20, short_reply(0, 59)},
                      FailedExchange{"bits_for_registers", 13, short_reply(0, 1)}),
    [](const auto& test) { return std::string(test.param.what); });

TEST(CachedRecord, OnlyAWholeRecordIsAccepted) {
  DeviceRig rig;
  rig.device.b_mode_ = 3;
  std::string blob(368, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);

  EXPECT_FALSE(rig.device.LoadFromCache(blob.substr(0, 367)));
  EXPECT_FALSE(rig.device.LoadFromCache(blob + "x"));
  EXPECT_FALSE(rig.device.data_ready_);
  EXPECT_TRUE(rig.controller->published.empty());
  EXPECT_EQ(rig.device.bytes()[100], 0);

  EXPECT_TRUE(rig.device.LoadFromCache(blob));
  EXPECT_TRUE(rig.device.data_ready_);
  ASSERT_EQ(rig.controller->published.size(), 1u);
  const auto& published = rig.controller->published[0].data;
  EXPECT_EQ(0, std::memcmp(published.data(), blob.data(), 361));
  const ttime_t stamp = get_ttime(rig.device.last_update_);
  EXPECT_EQ(0, std::memcmp(published.data() + 361, stamp.data(), 7));
  EXPECT_EQ(rig.controller->history.size(), 1u);
}

// Get_Value never answers a value: it tells why not, by the age of the last round.
TEST(ValueLookup, TellsReadinessAndAge) {
  DeviceRig rig;
  auto message = [&]() -> std::string {
    try {
      rig.device.Get_Value(0, "回风温度当前值");
    } catch (const std::out_of_range& e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message(), "数据未就绪");

  using boost::posix_time::second_clock;
  using boost::posix_time::seconds;
  struct Case {
    int age;
    const char* expected;
  };
  const Case cases[] = {{0, "不支持变量"},
                        {60, "不支持变量"},
                        {61, "数据已超时"},
                        {3600, "数据已超时"},
                        {-5, "不支持变量"}};
  rig.device.data_ready_ = true;
  for (const Case& c : cases) {
    // Retry when the clock's second turned during the lookup.
    for (;;) {
      const auto now = second_clock::local_time();
      rig.device.last_update_ = now - seconds(c.age);
      const std::string got = message();
      if (second_clock::local_time() != now) continue;
      EXPECT_EQ(got, c.expected) << "age " << c.age;
      break;
    }
  }
}

TEST(Kr40Device, StartsWithItsDefaults) {
  TestKR40 device;
  EXPECT_EQ(device.DeviceType(), "kr40");
  EXPECT_EQ(device.b_mode_, 1);
  EXPECT_EQ(device.ctrl_result_, -1);
  EXPECT_EQ(device.ctrl_expect_, -1);
  EXPECT_FALSE(device.data_ready_);
  EXPECT_EQ(std::vector<std::uint8_t>(device.bytes(), device.bytes() + 368),
            std::vector<std::uint8_t>(368, 0));
}

}  // namespace
