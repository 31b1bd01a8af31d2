// A command request as MQTT and the page take it, any bytes: each is either
// refused with a reason or becomes words that the interlocked builder takes
// or refuses; nothing throws past them, and raw writes pass only where let in.
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/command_request.h"
#include "core/control_command.h"
#include "fuzz/fuzz_input.h"

namespace {

bool raw_write(const std::vector<std::string>& words) {
  return !words.empty() && (words[0] == "register" || words[0] == "registers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RequestRules rules[] = {
      {"mqtt", true, false},
      {"mqtt", true, true},
      {"http", false, false, 1024},
      {"http", false, true, 1024},
  };
  for (const RequestRules& rule : rules) {
    const CommandRequest request = parse_command_request(text, rule);
    FUZZ_CHECK(request.error.empty() != request.words.empty());
    FUZZ_CHECK(rule.with_id || request.id.isNull());
    if (request.words.empty()) continue;
    FUZZ_CHECK(rule.raw || !raw_write(request.words));
    try {
      const ControlRequest control = parse_control(request.words);
      FUZZ_CHECK(control.code > 0);
    } catch (const std::invalid_argument&) {
      // Refused by the interlock or the forms: nothing was sent.
    }
  }
  return 0;
}
