#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

// A command request as the network sends it (a JSON object), checked and
// turned into the words `vornhost control` takes:
//   {"id": "42", "command": "temperature", "value": 24}
//   {"id": 7, "command": "registers", "address": 40, "values": [1, 2]}
//   {"id": "a", "command": "signal", "code": "150800310010", "value": 24}
// Members "value", "values", "address" and "code" go with the commands that
// take them and no others. The named commands (power and the setpoints, also
// by their signal codes) are always taken; the raw register writes only where
// the sink's section sets "raw_commands" true.
struct RequestRules {
  const char* section;                // the sink's section, named in refusals: "mqtt"
  bool with_id;                       // an "id" (text or number) is required and comes back
  bool raw;                           // "register" and "registers" are taken
  std::size_t max_bytes = 16 * 1024;  // a block of 123 values stays well below
};

struct CommandRequest {
  Json::Value id;                  // as asked; null when absent or unusable
  std::vector<std::string> words;  // the command as `vornhost control` takes it
  std::string error;               // what is wrong; empty for a request to run
};

// Never throws: every fault of the text is an error.
CommandRequest parse_command_request(std::string_view payload, const RequestRules& rules);
