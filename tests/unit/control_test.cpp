#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_host.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// What reached the unit.
struct Write {
  ModbusFunction function;
  int address;
  std::vector<std::uint16_t> values;
  bool operator==(const Write& o) const {
    return function == o.function && address == o.address && values == o.values;
  }
};

std::ostream& operator<<(std::ostream& os, const Write& w) {
  os << "fn " << static_cast<int>(w.function) << " @" << w.address << " =";
  for (auto v : w.values) os << " " << v;
  return os;
}

Write coil(int address, std::uint16_t state) {
  return {ModbusFunction::write_single_coil, address, {state}};
}
Write reg(int address, std::uint16_t value) {
  return {ModbusFunction::write_single_register, address, {value}};
}
Write regs(int address, std::vector<std::uint16_t> values) {
  return {ModbusFunction::write_multiple_registers, address, std::move(values)};
}

std::vector<Write> writes_of(const ScriptedLink& link) {
  std::vector<Write> writes;
  for (const auto& r : link.requests()) {
    if (!r.is_write()) continue;
    writes.push_back({r.function, r.address, {r.values.begin(), r.values.begin() + r.count}});
  }
  return writes;
}

// The `in` of a call: bytes, or a null pointer with the bytes' length.
struct Payload {
  std::string bytes;
  bool null = false;
};

Payload none() {
  return {};
}
Payload words(std::vector<std::uint16_t> values, std::string extra = "") {
  std::string bytes(values.size() * 2, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return {bytes + extra};
}
Payload text(std::string t) {
  return {std::move(t)};
}
Payload null_of(std::size_t length) {
  return {std::string(length, '\0'), true};
}

constexpr int kUntouched = 0x5A5A5A5A;  // `out` as the caller left it
constexpr int kNoLength = -7;           // `retLen` as the caller left it

// Before every case a poll step is in flight and the last command succeeded.
constexpr int kPollStep = 15;
constexpr int kEarlierExpect = 77;

struct Case {
  const char* name;
  int code;
  Payload payload;
  int out_len;
  int returns;
  int out;
  int ret_len;
  std::vector<Write> writes;
  int tag;
  int expect;
  std::optional<std::uint16_t> echo;  // what the unit answers, when it does
  int result;                         // after the answer, or after the call without one
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Case kCases[] = {
    // name, code, payload, outLen, returns, out, retLen, writes, tag, expect, echo, result
    {"query", 500, none(), 4, 0, 1, 4, {}, kPollStep, kEarlierExpect, {}, 1},
    {"query_short_buffer", 0, none(), 2, 0, kUntouched, 0, {}, kPollStep, kEarlierExpect, {}, 1},
    {"on", 100, none(), 4, 0, -1, 4, {coil(14, 1)}, 100, 1, 0xFF00, 1},
    {"on_answered_off", 100, none(), 4, 0, -1, 4, {coil(14, 1)}, 100, 1, 0, 3},
    {"on_short_buffer", 100, none(), 3, 0, kUntouched, kNoLength, {coil(14, 1)}, 100, 1, 0xFF00, 1},
    {"off", 102, none(), 4, 0, -1, 4, {coil(14, 0)}, 102, 0, 0, 1},
    {"off_answered_on", 102, none(), 4, 0, -1, 4, {coil(14, 0)}, 102, 0, 0xFF00, 3},
    {"temperature", 106, words({24}), 4, 0, -1, 4, {reg(8, 240)}, 106, 240, 240, 1},
    {"temperature_answered_241", 106, words({24}), 4, 0, -1, 4, {reg(8, 240)}, 106, 240, 241, 3},
    {"temperature_three_bytes",
     106,
     words({24}, "\x01"),
     4,
     0,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"temperature_null_in",
     106,
     null_of(2),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"humidity_largest", 110, words({6553}), 4, 0, -1, 4, {reg(11, 65530)}, 110, 65530, 65530, 1},
    {"humidity_tenfold_too_big", 110, words({6554}), 4, 0, 3, 4, {}, 110, 65540, {}, 3},
    {"register", 206, words({40, 5}), 4, 0, kUntouched, kNoLength, {reg(40, 5)}, 206, 5, 5, 1},
    {"register_answered_6",
     206,
     words({40, 5}),
     4,
     0,
     kUntouched,
     kNoLength,
     {reg(40, 5)},
     206,
     5,
     6,
     3},
    {"register_without_value",
     206,
     words({40}, "\x05"),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"register_null_in",
     206,
     null_of(4),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"block",
     210,
     words({30, 7, 8}),
     4,
     0,
     kUntouched,
     kNoLength,
     {regs(30, {7, 8})},
     210,
     2,
     2,
     1},
    {"block_answered_3",
     210,
     words({30, 7, 8}),
     4,
     0,
     kUntouched,
     kNoLength,
     {regs(30, {7, 8})},
     210,
     2,
     3,
     3},
    {"block_odd_byte",
     210,
     words({30, 7, 8}, "\x09"),
     4,
     0,
     kUntouched,
     kNoLength,
     {regs(30, {7, 8})},
     210,
     2,
     2,
     1},
    {"block_without_value",
     210,
     words({30}, "\x01"),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"block_null_in",
     210,
     null_of(6),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"on_by_code", 320, text("140800280010"), 4, 0, -1, 4, {coil(14, 1)}, 100, 1, 0xFF00, 1},
    {"on_by_first_form", 320, text("601500201001"), 4, 0, -1, 4, {coil(14, 1)}, 100, 1, 0xFF00, 1},
    {"off_by_code", 320, text("601500200001"), 4, 0, -1, 4, {coil(14, 0)}, 102, 0, 0, 1},
    {"code_with_zero_byte",
     320,
     text(std::string("140800280010", 13)),
     4,
     0,
     kUntouched,
     kNoLength,
     {},
     320,
     kEarlierExpect,
     {},
     -1},
    {"setpoint_code_to_switch",
     320,
     text("6016A2101001"),
     4,
     0,
     kUntouched,
     kNoLength,
     {},
     320,
     kEarlierExpect,
     {},
     -1},
    {"switch_null_in",
     320,
     null_of(12),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"humidity_by_code",
     310,
     text(R"({"signal_id":"150800340010","SetValue":45})"),
     4,
     0,
     -1,
     4,
     {reg(11, 450)},
     110,
     450,
     450,
     1},
    {"humidity_by_code_digits",
     310,
     text(R"({"signal_id":"150800340010","SetValue":"45"})"),
     4,
     0,
     -1,
     4,
     {reg(11, 450)},
     110,
     450,
     450,
     1},
    {"temperature_fraction_dropped",
     310,
     text(R"({"signal_id":"6016A2101001","SetValue":24.7})"),
     4,
     0,
     -1,
     4,
     {reg(8, 240)},
     106,
     240,
     240,
     1},
    {"temperature_negative",
     310,
     text(R"({"signal_id":"150800310010","SetValue":-5})"),
     4,
     0,
     -1,
     4,
     {reg(8, 65486)},
     106,
     65486,
     65486,
     1},
    {"temperature_lowest",
     310,
     text(R"({"signal_id":"150800310010","SetValue":-3276})"),
     4,
     0,
     -1,
     4,
     {reg(8, 32776)},
     106,
     32776,
     32776,
     1},
    {"set_value_not_a_number",
     310,
     text(R"({"signal_id":"150800310010","SetValue":"x5"})"),
     4,
     0,
     3,
     4,
     {},
     106,
     -1,
     {},
     3},
    {"set_value_letters",
     310,
     text(R"({"signal_id":"150800310010","SetValue":"abc"})"),
     4,
     0,
     3,
     4,
     {},
     106,
     -1,
     {},
     3},
    {"set_value_empty",
     310,
     text(R"({"signal_id":"150800310010","SetValue":""})"),
     4,
     0,
     3,
     4,
     {},
     106,
     -1,
     {},
     3},
    {"set_value_sign_alone",
     310,
     text(R"({"signal_id":"150800310010","SetValue":"+"})"),
     4,
     0,
     3,
     4,
     {},
     106,
     -1,
     {},
     3},
    {"set_value_blank_sign_letter",
     310,
     text(R"({"signal_id":"150800310010","SetValue":" -x"})"),
     4,
     0,
     3,
     4,
     {},
     106,
     -1,
     {},
     3},
    {"set_value_two_signs",
     310,
     text(R"({"signal_id":"150800310010","SetValue":"+-5"})"),
     4,
     0,
     3,
     4,
     {},
     106,
     -1,
     {},
     3},
    {"set_value_true",
     310,
     text(R"({"signal_id":"150800310010","SetValue":true})"),
     4,
     0,
     3,
     4,
     {},
     106,
     -1,
     {},
     3},
    {"set_value_blanks_and_sign",
     310,
     text(R"({"signal_id":"150800310010","SetValue":" \t+26x"})"),
     4,
     0,
     -1,
     4,
     {reg(8, 260)},
     106,
     260,
     260,
     1},
    {"set_value_tenfold_too_big",
     310,
     text(R"({"signal_id":"150800340010","SetValue":6554})"),
     4,
     0,
     3,
     4,
     {},
     110,
     65540,
     {},
     3},
    {"set_value_tenfold_too_small",
     310,
     text(R"({"signal_id":"6016A2101001","SetValue":-3277})"),
     4,
     0,
     3,
     4,
     {},
     106,
     -32770,
     {},
     3},
    {"unparsable",
     310,
     text("{\"signal_id\":"),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     310,
     kEarlierExpect,
     {},
     -1},
    {"nested_past_the_parser_limit",
     310,
     text(std::string(1001, '[')),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     310,
     kEarlierExpect,
     {},
     -1},
    {"switch_code_to_setpoint",
     310,
     text(R"({"signal_id":"601500201001","SetValue":1})"),
     4,
     0,
     kUntouched,
     kNoLength,
     {},
     310,
     kEarlierExpect,
     {},
     -1},
    {"no_set_value",
     310,
     text(R"({"signal_id":"150800340010"})"),
     4,
     0,
     kUntouched,
     kNoLength,
     {},
     310,
     kEarlierExpect,
     {},
     -1},
    {"null_set_value",
     310,
     text(R"({"signal_id":"150800340010","SetValue":null})"),
     4,
     0,
     kUntouched,
     kNoLength,
     {},
     310,
     kEarlierExpect,
     {},
     -1},
    {"no_signal_id",
     310,
     text(R"({"SetValue":45})"),
     4,
     0,
     kUntouched,
     kNoLength,
     {},
     310,
     kEarlierExpect,
     {},
     -1},
    {"not_an_object",
     310,
     text(R"(["150800340010",45])"),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"signal_id_object",
     310,
     text(R"({"signal_id":{"id":"150800340010"},"SetValue":45})"),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"set_value_array",
     310,
     text(R"({"signal_id":"150800340010","SetValue":[45]})"),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
    {"request_null_in",
     310,
     null_of(5),
     4,
     -1,
     kUntouched,
     kNoLength,
     {},
     kPollStep,
     kEarlierExpect,
     {},
     1},
};

class CommandRig : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.device.request_step_ = kPollStep;
    rig.device.ctrl_result_ = 1;
    rig.device.ctrl_expect_ = kEarlierExpect;
  }
  int call(int code, const Payload& payload, int out_len) {
    const void* in = payload.null ? nullptr : payload.bytes.data();
    return rig.device.DeviceIoControl(code, in, static_cast<int>(payload.bytes.size()), &out,
                                      out_len, ret_len);
  }
  DeviceRig rig;
  int out = kUntouched;
  int ret_len = kNoLength;
};

class ControlCommand : public CommandRig, public ::testing::WithParamInterface<Case> {};

TEST_P(ControlCommand, WritesRepliesAndJudgesTheAnswer) {
  const Case& c = GetParam();
  CaptureStdout();
  const int returned = call(c.code, c.payload, c.out_len);
  EXPECT_EQ(GetCapturedStdout(), "KR40::DeviceIoControl " + std::to_string(c.code) + "\n");

  EXPECT_EQ(returned, c.returns);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(ret_len, c.ret_len);
  EXPECT_THAT(writes_of(*rig.link), ElementsAreArray(c.writes));
  EXPECT_EQ(rig.device.request_step_, c.tag);
  EXPECT_EQ(rig.device.ctrl_expect_, c.expect);
  if (c.echo) {
    EXPECT_EQ(rig.device.ctrl_result_, -1) << "pending until the unit answers";
    const ModbusRequest written = rig.link->next();
    ASSERT_TRUE(rig.link->answer_echo(static_cast<std::uint16_t>(written.address), *c.echo));
    EXPECT_EQ(rig.device.resets, 1);
    EXPECT_EQ(rig.device.request_step_, c.tag);
  }
  EXPECT_EQ(rig.device.ctrl_result_, c.result);
  EXPECT_FALSE(rig.link->has_pending());
}

INSTANTIATE_TEST_SUITE_P(Codes, ControlCommand, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A setpoint refused for its size must not be credited with the answer to the
// command before it, which is still on its way.
TEST_F(CommandRig, RefusedSetpointKeepsFailingWhenAnEarlierAnswerArrives) {
  call(100, none(), 4);
  call(110, words({6554}), 4);
  ASSERT_EQ(rig.device.ctrl_result_, 3);
  ASSERT_TRUE(rig.link->answer_echo(14, 0xFF00));  // the unit switched on
  EXPECT_EQ(rig.device.ctrl_result_, 3);
  out = kUntouched;
  call(0, none(), 4);
  EXPECT_EQ(out, 3);
  EXPECT_THAT(writes_of(*rig.link), ElementsAreArray({coil(14, 1)}));
}

// More values than one request carries: tagged and pending, the write
// attempted and refused by the master, so that nothing reaches the unit; the
// call returns 0 as for any block.
TEST_F(CommandRig, BlockTooLongForOneRequestIsLeftToTheMastersRefusal) {
  CaptureStdout();
  const int returned = call(210, words(std::vector<std::uint16_t>(kMaxWriteRegisters + 2, 1)), 4);
  EXPECT_EQ(GetCapturedStdout(), "KR40::DeviceIoControl 210\nSPModbus get error\n");
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(ret_len, kNoLength);
  EXPECT_TRUE(writes_of(*rig.link).empty());
  EXPECT_FALSE(rig.link->has_pending());
  EXPECT_EQ(rig.device.request_step_, 210);
  EXPECT_EQ(rig.device.ctrl_expect_, kMaxWriteRegisters + 1);
  EXPECT_EQ(rig.device.ctrl_result_, -1);
}

TEST_F(CommandRig, CommandEndsThePollRoundInProgress) {
  rig.device.b_mode_ = 3;
  rig.device.RefreshStatus();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.unit->answer_one(*rig.link));
  ASSERT_EQ(rig.device.request_step_, 14);
  EXPECT_EQ(call(206, words({40, 5}), 4), 0);

  rig.unit->serve(*rig.link);
  EXPECT_EQ(rig.device.ctrl_result_, 1);
  EXPECT_EQ(rig.device.request_step_, 206);
  EXPECT_EQ(rig.unit->holding_registers[40], 5);
  EXPECT_TRUE(rig.controller->published.empty());

  rig.round();
  EXPECT_EQ(rig.controller->published.size(), 1u);
}

TEST_F(CommandRig, AnswersUnderTextTagsChangeNothing) {
  for (const int tag : {310, 320}) {
    rig.device.request_step_ = tag;
    rig.device.ctrl_result_ = -1;
    EXPECT_EQ(rig.device.process_payload(SPModbus::TAB_REGISTERS, 1), 1) << tag;
    EXPECT_EQ(rig.device.ctrl_result_, -1) << tag;
    EXPECT_EQ(rig.device.request_step_, tag);
  }
  EXPECT_EQ(rig.device.resets, 0);
}

}  // namespace
