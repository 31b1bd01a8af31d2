#pragma once

// The unit's holding registers that carry its setpoints, in tenths: what the
// setpoint commands write, and what a register write as it is may reach only
// within the setpoint's interlock. The host reads the same table.
struct SetpointRegister {
  const char* setpoint;  // the setpoint command's word: "temperature"
  int address;
};

inline constexpr SetpointRegister kSetpointRegisters[] = {
    {"temperature", 8}, {"humidity", 11},  // read back by the poll from register 13
};
