#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/modbus_frames.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

ModbusRequest request_of(ModbusFunction function, int address, int count, int slave = 2) {
  ModbusRequest request;
  request.function = function;
  request.slave = slave;
  request.address = address;
  request.count = count;
  return request;
}

const ModbusRequest kTwoRegisters = request_of(ModbusFunction::read_input_registers, 3, 2);
const ModbusRequest kTenCoils = request_of(ModbusFunction::read_coils, 14, 10);
const ModbusRequest kRegisterWrite = request_of(ModbusFunction::write_single_register, 8, 1);
const ModbusRequest kCoilWrite = request_of(ModbusFunction::write_single_coil, 14, 1);
const ModbusRequest kBlockWrite = request_of(ModbusFunction::write_multiple_registers, 40, 3);

constexpr std::uint16_t kTransaction = 0x1234;

// The PDU of a sound answer to kTwoRegisters: both registers poisoned, so that
// a value taken from a damaged frame shows.
const Bytes kPoisonedPdu{0x04, 0x04, 0xDE, 0xAD, 0xDE, 0xAD};

// A TCP frame around the PDU: transaction, protocol, the length that fits,
// unit 2; `change` then damages it.
// The frames are made at their full size and filled in: GCC 12 at -O3 takes
// a vector grown by insert() for a write out of bounds (-Warray-bounds).
Bytes tcp_frame(const Bytes& pdu, void (*change)(Bytes&) = nullptr) {
  const std::uint8_t header[] = {
      0x12, 0x34, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(pdu.size() + 1), 0x02};
  Bytes frame(sizeof header + pdu.size());
  std::copy(std::begin(header), std::end(header), frame.begin());
  std::copy(pdu.begin(), pdu.end(), frame.begin() + sizeof header);
  if (change) change(frame);
  return frame;
}

// An RTU frame as libmodbus hands it over, its CRC checked already (zeros).
Bytes rtu_frame(const Bytes& pdu, std::uint8_t slave = 2) {
  Bytes frame(1 + pdu.size() + 2, 0x00);
  frame[0] = slave;
  std::copy(pdu.begin(), pdu.end(), frame.begin() + 1);
  return frame;
}

struct Damaged {
  const char* what;
  ModbusRequest request;
  Bytes frame;
  LinkError error;
  const char* detail;
};

void PrintTo(const Damaged& c, std::ostream* os) {
  *os << c.what;
}

class TcpAnswer : public ::testing::TestWithParam<Damaged> {};

TEST_P(TcpAnswer, ThatDoesNotFitTheRequestIsAFailureAndCarriesNothing) {
  const Damaged& c = GetParam();
  const ModbusReply reply =
      judge_tcp_answer(c.request, kTransaction, c.frame.data(), static_cast<int>(c.frame.size()));
  EXPECT_EQ(reply.error, c.error) << reply.detail;
  EXPECT_EQ(reply.detail, c.detail);
  EXPECT_TRUE(reply.registers.empty());
  EXPECT_TRUE(reply.bits.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TcpAnswer,
    ::testing::Values(
        Damaged{"other_transaction", kTwoRegisters,
                tcp_frame(kPoisonedPdu, [](Bytes& f) { f[1] = 0x33; }), LinkError::bad_answer,
                "transaction id 4659, 4660 expected"},
        Damaged{"protocol_low_byte", kTwoRegisters,
                tcp_frame(kPoisonedPdu, [](Bytes& f) { f[3] = 0x01; }), LinkError::bad_answer,
                "protocol id 0x0001, 0 expected"},
        Damaged{"protocol_high_byte", kTwoRegisters,
                tcp_frame(kPoisonedPdu, [](Bytes& f) { f[2] = 0x01; }), LinkError::bad_answer,
                "protocol id 0x0100, 0 expected"},
        Damaged{"other_unit", kTwoRegisters, tcp_frame(kPoisonedPdu, [](Bytes& f) { f[6] = 0x03; }),
                LinkError::wrong_slave, "unit id 3, 2 expected"},
        Damaged{"length_too_long", kTwoRegisters,
                tcp_frame(kPoisonedPdu, [](Bytes& f) { f[5] = 0x08; }), LinkError::bad_answer,
                "MBAP length 8, 7 expected"},
        Damaged{"length_high_byte", kTwoRegisters,
                tcp_frame(kPoisonedPdu, [](Bytes& f) { f[4] = 0x01; }), LinkError::bad_answer,
                "MBAP length 263, 7 expected"},
        Damaged{"other_function", kTwoRegisters, tcp_frame({0x03, 0x04, 0xDE, 0xAD, 0xDE, 0xAD}),
                LinkError::bad_answer, "function 3, 4 expected"},
        Damaged{"byte_count_short", kTwoRegisters, tcp_frame({0x04, 0x02, 0xDE, 0xAD}),
                LinkError::bad_answer, "byte count 2, 4 for 2 registers expected"},
        Damaged{"byte_count_odd", kTwoRegisters, tcp_frame({0x04, 0x03, 0xDE, 0xAD, 0xDE}),
                LinkError::bad_answer, "byte count 3, 4 for 2 registers expected"},
        Damaged{"byte_count_without_data", kTwoRegisters, tcp_frame({0x04, 0x04, 0xDE, 0xAD}),
                LinkError::bad_answer, "answer PDU of 4 bytes, 6 expected"},
        Damaged{"bits_short", kTenCoils, tcp_frame({0x01, 0x01, 0xFF}), LinkError::bad_answer,
                "byte count 1, 2 for 10 bits expected"},
        Damaged{"no_function", kTwoRegisters, tcp_frame({}), LinkError::bad_answer,
                "the answer carries no function code"},
        Damaged{"header_cut", kTwoRegisters, Bytes{0x12, 0x34, 0x00}, LinkError::bad_answer,
                "answer of 3 bytes, 13 expected"},
        Damaged{"exception_of_another_function", kTwoRegisters, tcp_frame({0x83, 0x02}),
                LinkError::bad_answer, "function 131, 4 expected"},
        Damaged{"exception_code_0", kTwoRegisters, tcp_frame({0x84, 0x00}), LinkError::exception,
                "exception 0 (a code Modbus does not define)"},
        Damaged{"exception_code_11", kTwoRegisters, tcp_frame({0x84, 0x0B}), LinkError::exception,
                "exception 11 (Gateway target device failed to respond)"},
        Damaged{"exception_code_9", kTwoRegisters, tcp_frame({0x84, 0x09}), LinkError::exception,
                "exception 9 (a code Modbus does not define)"},
        Damaged{"echo_of_another_address", kRegisterWrite,
                tcp_frame({0x06, 0x00, 0x09, 0x00, 0xF0}), LinkError::bad_answer,
                "echoed address 9, 8 expected"},
        Damaged{"echo_of_no_coil_state", kCoilWrite, tcp_frame({0x05, 0x00, 0x0E, 0x12, 0x34}),
                LinkError::bad_answer, "echoed coil state 0x1234, 0xFF00 or 0x0000 expected"},
        Damaged{"echo_cut", kBlockWrite, tcp_frame({0x10, 0x00, 0x28, 0x00}), LinkError::bad_answer,
                "answer PDU of 4 bytes, 5 expected"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(TcpAnswer, ThatFitsCarriesTheUnitsValues) {
  const Bytes frame = tcp_frame({0x04, 0x04, 0x00, 0xF5, 0xBE, 0xEF});
  const ModbusReply reply = judge_tcp_answer(kTwoRegisters, kTransaction, frame.data(), 13);
  ASSERT_TRUE(reply.ok()) << reply.detail;
  EXPECT_THAT(reply.registers, ElementsAre(245, 0xBEEF));

  const Bytes bits = tcp_frame({0x01, 0x02, 0b10000101, 0b10});
  const ModbusReply coils = judge_tcp_answer(kTenCoils, kTransaction, bits.data(), 11);
  ASSERT_TRUE(coils.ok()) << coils.detail;
  EXPECT_THAT(coils.bits, ElementsAre(1, 0, 1, 0, 0, 0, 0, 1, 0, 1));
}

// The echoed value is the unit's word on what it did, left for the device to
// judge: an echo of another value than written is an answer, not a failure.
TEST(TcpAnswer, ToAWriteHandsOverTheEchoWhateverItsValue) {
  const Bytes frame = tcp_frame({0x06, 0x00, 0x08, 0x00, 0xF1});
  const ModbusReply reply = judge_tcp_answer(kRegisterWrite, kTransaction, frame.data(), 12);
  ASSERT_TRUE(reply.ok()) << reply.detail;
  EXPECT_THAT(reply.echo, ElementsAre(8, 0xF1));
}

class RtuAnswer : public ::testing::TestWithParam<Damaged> {};

TEST_P(RtuAnswer, ThatDoesNotFitTheRequestIsAFailureAndCarriesNothing) {
  const Damaged& c = GetParam();
  const ModbusReply reply =
      judge_rtu_answer(c.request, c.frame.data(), static_cast<int>(c.frame.size()));
  EXPECT_EQ(reply.error, c.error) << reply.detail;
  EXPECT_EQ(reply.detail, c.detail);
  EXPECT_TRUE(reply.registers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RtuAnswer,
    ::testing::Values(Damaged{"broadcast_address", kTwoRegisters, rtu_frame(kPoisonedPdu, 0),
                              LinkError::wrong_slave, "slave address 0, 2 expected"},
                      Damaged{"other_slave", kTwoRegisters, rtu_frame(kPoisonedPdu, 7),
                              LinkError::wrong_slave, "slave address 7, 2 expected"},
                      Damaged{"other_function", kTwoRegisters,
                              rtu_frame({0x03, 0x04, 0xDE, 0xAD, 0xDE, 0xAD}),
                              LinkError::bad_answer, "function 3, 4 expected"},
                      Damaged{"byte_count_odd", kTwoRegisters,
                              rtu_frame({0x04, 0x03, 0xDE, 0xAD, 0xDE}), LinkError::bad_answer,
                              "byte count 3, 4 for 2 registers expected"},
                      Damaged{"exception_code_0", kTwoRegisters, rtu_frame({0x84, 0x00}),
                              LinkError::exception, "exception 0 (a code Modbus does not define)"},
                      Damaged{"frame_cut", kTwoRegisters, Bytes{0x02, 0x04}, LinkError::bad_answer,
                              "answer of 2 bytes, 9 expected"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(TcpRequestFrame, CarriesItsTransactionIdAndALengthThatFits) {
  ModbusRequest write = kBlockWrite;
  write.values[0] = 7;
  write.values[1] = 8;
  write.values[2] = 9;
  EXPECT_THAT(tcp_request_frame(write, 0xA1B2),
              ElementsAre(0xA1, 0xB2, 0, 0, 0, 13, 2, 0x10, 0, 40, 0, 3, 6, 0, 7, 0, 8, 0, 9));
  EXPECT_THAT(tcp_request_frame(kTwoRegisters, 1), ElementsAre(0, 1, 0, 0, 0, 6, 2, 4, 0, 3, 0, 2));
}

TEST(ExceptionReply, NamesEveryCodeModbusDefines) {
  const std::vector<std::string> kNames = {"Illegal function",
                                           "Illegal data address",
                                           "Illegal data value",
                                           "Server device failure",
                                           "Acknowledge",
                                           "Server device busy",
                                           "Negative acknowledge",
                                           "Memory parity error",
                                           "a code Modbus does not define",
                                           "Gateway path unavailable",
                                           "Gateway target device failed to respond"};
  for (int code = 1; code <= 11; ++code) {
    const ModbusReply reply = exception_reply(code);
    EXPECT_EQ(reply.error, LinkError::exception);
    EXPECT_EQ(reply.exception_code, code);
    EXPECT_THAT(reply.detail, HasSubstr("(" + kNames[static_cast<std::size_t>(code - 1)] + ")"));
  }
  EXPECT_EQ(exception_reply(255).detail, "exception 255 (a code Modbus does not define)");
}

}  // namespace
