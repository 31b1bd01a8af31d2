#pragma once

#include <array>
#include <cstdint>

#include "host/scripted_link.h"

// The memory of a unit, answering a scripted link's requests as a Modbus slave
// would: reads from its tables, writes applied and echoed.
struct FakeUnit {
  std::array<std::uint16_t, 65536> input_registers{};
  std::array<std::uint16_t, 65536> holding_registers{};
  std::array<std::uint8_t, 65536> coils{};
  std::array<std::uint8_t, 65536> discrete_inputs{};

  // Answers the link's oldest pending request; false when none is pending.
  bool answer_one(ScriptedLink& link) {
    if (!link.has_pending()) return false;
    const ModbusRequest request = link.next();
    const auto at = [&](int i) { return static_cast<std::size_t>(request.address + i); };
    ModbusReply reply;
    switch (request.function) {
      case ModbusFunction::read_coils:
      case ModbusFunction::read_discrete_inputs: {
        const auto& table =
            request.function == ModbusFunction::read_coils ? coils : discrete_inputs;
        for (int i = 0; i < request.count; ++i) reply.bits.push_back(table[at(i)] ? 1 : 0);
        break;
      }
      case ModbusFunction::read_holding_registers:
      case ModbusFunction::read_input_registers: {
        const auto& table = request.function == ModbusFunction::read_holding_registers
                                ? holding_registers
                                : input_registers;
        for (int i = 0; i < request.count; ++i) reply.registers.push_back(table[at(i)]);
        break;
      }
      default:
        return apply_write(link, request);
    }
    return link.answer(reply);
  }

  // Answers requests until none is pending; returns how many were answered.
  int serve(ScriptedLink& link) {
    int answered = 0;
    while (answer_one(link)) ++answered;
    return answered;
  }

 private:
  bool apply_write(ScriptedLink& link, const ModbusRequest& request) {
    const auto address = static_cast<std::uint16_t>(request.address);
    switch (request.function) {
      case ModbusFunction::write_single_coil:
        coils[address] = request.values[0] ? 1 : 0;
        return link.answer_echo(address, request.values[0] ? 0xFF00 : 0);
      case ModbusFunction::write_single_register:
        holding_registers[address] = request.values[0];
        return link.answer_echo(address, request.values[0]);
      default:
        // A block past the last register: a unit refuses it as a bad address.
        if (address + request.count > 65536) {
          ModbusReply refused;
          refused.error = LinkError::exception;
          refused.exception_code = 2;
          refused.detail = "exception 2 (Illegal data address)";
          return link.answer(refused);
        }
        for (int i = 0; i < request.count; ++i) {
          holding_registers[static_cast<std::size_t>(address + i)] =
              request.values[static_cast<std::size_t>(i)];
        }
        return link.answer_echo(address, static_cast<std::uint16_t>(request.count));
    }
  }
};
