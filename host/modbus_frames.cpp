#include "host/modbus_frames.h"

#include <algorithm>
#include <cstdio>

namespace {

// Exception codes by their Modbus names; a null where Modbus names none.
constexpr const char* kExceptionNames[] = {
    nullptr,
    "Illegal function",
    "Illegal data address",
    "Illegal data value",
    "Server device failure",
    "Acknowledge",
    "Server device busy",
    "Negative acknowledge",
    "Memory parity error",
    nullptr,
    "Gateway path unavailable",
    "Gateway target device failed to respond",
};

std::uint16_t word_at(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

void push_word(std::vector<std::uint8_t>& bytes, int word) {
  bytes.push_back(static_cast<std::uint8_t>(word >> 8 & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

std::string hex_word(unsigned word) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", word & 0xFFFF);
  return text;
}

// "function 4, 3 expected"
ModbusReply mismatch(LinkError error, const std::string& field, const std::string& got,
                     const std::string& expected) {
  return link_failure(error, field + " " + got + ", " + expected + " expected");
}

ModbusReply bad(const std::string& field, long got, long expected) {
  return mismatch(LinkError::bad_answer, field, std::to_string(got), std::to_string(expected));
}

// "answer PDU of 7 bytes, 5 expected"
ModbusReply wrong_size(const std::string& what, long got, long expected) {
  return link_failure(LinkError::bad_answer, what + " of " + std::to_string(got) + " bytes, " +
                                                 std::to_string(expected) + " expected");
}

bool reads_bits(ModbusFunction function) {
  return function == ModbusFunction::read_coils || function == ModbusFunction::read_discrete_inputs;
}

ModbusReply judge_read(const ModbusRequest& request, const std::uint8_t* pdu, int size) {
  const int expected = answer_pdu_size(request) - 2;
  if (size < 2 || pdu[1] != expected) {
    return mismatch(LinkError::bad_answer, "byte count",
                    size < 2 ? "missing" : std::to_string(pdu[1]),
                    std::to_string(expected) + " for " + std::to_string(request.count) +
                        (reads_bits(request.function) ? " bits" : " registers"));
  }
  if (size != expected + 2) return wrong_size("answer PDU", size, expected + 2);
  ModbusReply reply;
  const std::uint8_t* data = pdu + 2;
  const auto count = static_cast<std::size_t>(request.count);
  if (reads_bits(request.function)) {
    reply.bits.resize(count);
    for (std::size_t i = 0; i < count; ++i) reply.bits[i] = data[i / 8] >> (i % 8) & 1;
  } else {
    reply.registers.resize(count);
    for (std::size_t i = 0; i < count; ++i) reply.registers[i] = word_at(data + 2 * i);
  }
  return reply;
}

// The echo's value (a register's, or the count of a block) is the unit's word
// on what it did, judged by the device; its address and form are checked here.
ModbusReply judge_echo(const ModbusRequest& request, const std::uint8_t* pdu, int size) {
  if (size != 5) return wrong_size("answer PDU", size, 5);
  ModbusReply reply;
  reply.echo = {word_at(pdu + 1), word_at(pdu + 3)};
  if (reply.echo[0] != request.address)
    return bad("echoed address", reply.echo[0], request.address);
  if (request.function == ModbusFunction::write_single_coil && reply.echo[1] != 0xFF00 &&
      reply.echo[1] != 0) {
    return mismatch(LinkError::bad_answer, "echoed coil state", hex_word(reply.echo[1]),
                    "0xFF00 or 0x0000");
  }
  return reply;
}

ModbusReply judge_pdu(const ModbusRequest& request, const std::uint8_t* pdu, int size) {
  const int function = static_cast<int>(request.function);
  if (size < 1) return link_failure(LinkError::bad_answer, "the answer carries no function code");
  if (pdu[0] == (function | 0x80)) {
    if (size != 2) return wrong_size("exception PDU", size, 2);
    return exception_reply(pdu[1]);
  }
  if (pdu[0] != function) return bad("function", pdu[0], function);
  return request.is_write() ? judge_echo(request, pdu, size) : judge_read(request, pdu, size);
}

}  // namespace

ModbusReply link_failure(LinkError error, std::string detail) {
  ModbusReply reply;
  reply.error = error;
  reply.detail = std::move(detail);
  return reply;
}

ModbusReply exception_reply(int code) {
  constexpr int kNamed = static_cast<int>(sizeof kExceptionNames / sizeof kExceptionNames[0]);
  const char* name = code >= 0 && code < kNamed ? kExceptionNames[code] : nullptr;
  ModbusReply reply =
      link_failure(LinkError::exception, "exception " + std::to_string(code) + " (" +
                                             (name ? name : "a code Modbus does not define") + ")");
  reply.exception_code = code;
  return reply;
}

std::vector<std::uint8_t> request_pdu(const ModbusRequest& request) {
  std::vector<std::uint8_t> pdu;
  // Function, address, count or value; a block's byte count and words.
  pdu.reserve(6 + (request.function == ModbusFunction::write_multiple_registers
                       ? 2 * static_cast<std::size_t>(std::max(request.count, 0))
                       : 0));
  pdu.push_back(static_cast<std::uint8_t>(request.function));
  push_word(pdu, request.address);
  switch (request.function) {
    case ModbusFunction::write_single_coil:
      push_word(pdu, request.values[0] ? 0xFF00 : 0);
      break;
    case ModbusFunction::write_single_register:
      push_word(pdu, request.values[0]);
      break;
    case ModbusFunction::write_multiple_registers:
      push_word(pdu, request.count);
      pdu.push_back(static_cast<std::uint8_t>(2 * request.count));
      for (int i = 0; i < request.count; ++i) {
        push_word(pdu, request.values[static_cast<std::size_t>(i)]);
      }
      break;
    default:  // the reads
      push_word(pdu, request.count);
      break;
  }
  return pdu;
}

int answer_pdu_size(const ModbusRequest& request) {
  if (request.is_write()) return 5;
  return 2 + (reads_bits(request.function) ? (request.count + 7) / 8 : 2 * request.count);
}

std::vector<std::uint8_t> tcp_request_frame(const ModbusRequest& request,
                                            std::uint16_t transaction) {
  const std::vector<std::uint8_t> pdu = request_pdu(request);
  std::vector<std::uint8_t> frame;
  frame.reserve(kMbapSize + pdu.size());
  push_word(frame, transaction);
  push_word(frame, 0);  // protocol id: Modbus
  push_word(frame, static_cast<int>(pdu.size()) + 1);
  frame.push_back(static_cast<std::uint8_t>(request.slave));
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

ModbusReply judge_tcp_answer(const ModbusRequest& request, std::uint16_t transaction,
                             const std::uint8_t* frame, int size) {
  if (size < kMbapSize) return wrong_size("answer", size, kMbapSize + answer_pdu_size(request));
  if (word_at(frame) != transaction) return bad("transaction id", word_at(frame), transaction);
  if (word_at(frame + 2) != 0) {
    return mismatch(LinkError::bad_answer, "protocol id", hex_word(word_at(frame + 2)), "0");
  }
  if (frame[6] != request.slave) {
    return mismatch(LinkError::wrong_slave, "unit id", std::to_string(frame[6]),
                    std::to_string(request.slave));
  }
  // The length counts the unit id and the PDU.
  if (word_at(frame + 4) != size - kMbapSize + 1) {
    return bad("MBAP length", word_at(frame + 4), size - kMbapSize + 1);
  }
  return judge_pdu(request, frame + kMbapSize, size - kMbapSize);
}

ModbusReply judge_rtu_answer(const ModbusRequest& request, const std::uint8_t* frame, int size) {
  if (size < kRtuAddressSize + kCrcSize) {
    return wrong_size("answer", size, kRtuAddressSize + answer_pdu_size(request) + kCrcSize);
  }
  if (frame[0] != request.slave) {
    return mismatch(LinkError::wrong_slave, "slave address", std::to_string(frame[0]),
                    std::to_string(request.slave));
  }
  return judge_pdu(request, frame + kRtuAddressSize, size - kRtuAddressSize - kCrcSize);
}
