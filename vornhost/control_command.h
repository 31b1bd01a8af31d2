#pragma once

#include <string>
#include <vector>

// A command for a device as the commissioning command line words it ("on",
// "temperature 24", "signal 601500201001"), turned into the device's control
// code and its payload.
struct ControlRequest {
  int code = 0;
  std::vector<unsigned char> payload;
};

// Throws std::invalid_argument saying what is wrong.
ControlRequest parse_control(const std::vector<std::string>& words);

// The forms of the commands, one per line.
std::string control_forms();
