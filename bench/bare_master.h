#pragma once

// The driver's poll round as a bare libmodbus master sends it: the eleven
// reads, nothing done with the values. The benchmarks put the host next to it.

#include <modbus.h>

#include <cstdint>

struct PollRead {
  int function;
  int address;
  int count;
};
constexpr PollRead kPollReads[] = {
    {MODBUS_FC_READ_INPUT_REGISTERS, 1, 65},
    {MODBUS_FC_READ_INPUT_REGISTERS, 136, 9},
    {MODBUS_FC_READ_HOLDING_REGISTERS, 8, 1},
    {MODBUS_FC_READ_HOLDING_REGISTERS, 13, 1},
    {MODBUS_FC_READ_COILS, 14, 1},
    {MODBUS_FC_READ_DISCRETE_INPUTS, 1, 11},
    {MODBUS_FC_READ_DISCRETE_INPUTS, 16, 5},
    {MODBUS_FC_READ_DISCRETE_INPUTS, 31, 6},
    {MODBUS_FC_READ_DISCRETE_INPUTS, 48, 4},
    {MODBUS_FC_READ_DISCRETE_INPUTS, 64, 60},
    {MODBUS_FC_READ_DISCRETE_INPUTS, 188, 118},
};

// One round on a connected context whose slave is set: whether every read
// gave what it asked for (errno tells why not).
inline bool read_poll_round(modbus_t* context) {
  std::uint16_t registers[MODBUS_MAX_READ_REGISTERS];
  std::uint8_t bits[MODBUS_MAX_READ_BITS];
  for (const PollRead& read : kPollReads) {
    int got = -1;
    switch (read.function) {
      case MODBUS_FC_READ_INPUT_REGISTERS:
        got = modbus_read_input_registers(context, read.address, read.count, registers);
        break;
      case MODBUS_FC_READ_HOLDING_REGISTERS:
        got = modbus_read_registers(context, read.address, read.count, registers);
        break;
      case MODBUS_FC_READ_COILS:
        got = modbus_read_bits(context, read.address, read.count, bits);
        break;
      default:
        got = modbus_read_input_bits(context, read.address, read.count, bits);
        break;
    }
    if (got != read.count) return false;
  }
  return true;
}
