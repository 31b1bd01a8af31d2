#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

// A command for a device as the commissioning command line words it ("on",
// "temperature 24", "signal 601500201001"), turned into the device's control
// code and its payload.
struct ControlRequest {
  int code = 0;
  std::vector<unsigned char> payload;
};

// A setpoint of the unit and its interlock: what a command may set without
// --force. The unit's register holds tenths, so beyond the interlock a forced
// value may go up to what 16 bits of tenths carry.
struct Setpoint {
  const char* name;   // the command's word: "temperature"
  int code;           // the device's control code, which takes whole units
  const char* unit;   // "°C"
  const char* units;  // "degrees Celsius"
  int lowest;         // the interlock
  int highest;
  const char* signals[2];  // the signal codes that name it ("signal CODE VALUE")
  int register_address;    // written with tenths when a value has a tenth
};

constexpr int kSetpointRegisterMax = 65535;  // tenths in 16 bits

const Setpoint* find_setpoint(std::string_view name);
const Setpoint* find_setpoint_by_signal(std::string_view code);

// The tenths to set for `text`: a number with at most one decimal ("24",
// "24.5", "+24", "-0"). Throws std::invalid_argument, naming the range, for a
// text that is no such number, a value outside the interlock (unless `force`)
// or one the register cannot carry at all. Every path that sets a setpoint
// (the command line, MQTT, the page) goes through here.
int checked_setpoint(const Setpoint& setpoint, const std::string& text, bool force);

// A setpoint given as a JSON number, as the command line would write it
// ("24", "24.5"; "24.55", which checked_setpoint refuses). None for a value
// that is not a number.
std::optional<std::string> setpoint_word(const Json::Value& value);

// Throws std::invalid_argument saying what is wrong and that nothing was sent.
ControlRequest parse_control(const std::vector<std::string>& words, bool force = false);

// Whether a request of this control code switches the unit on or off.
bool switches_power(int code);

// The forms of the commands, one per line.
std::string control_forms();
