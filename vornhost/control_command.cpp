#include "vornhost/control_command.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <json/value.h>
#include <json/writer.h>

namespace {

enum class Payload {
  none,
  words,         // 16-bit numbers in the host's byte order
  signal_code,   // the code's bytes
  signal_value,  // a JSON request naming the code and the value
};

struct CommandForm {
  const char* word;
  int min_args;
  int max_args;
  int code;
  Payload payload;
  const char* usage;
};

constexpr int kMaxBlock = 123;

constexpr CommandForm kCommandForms[] = {
    {"on", 0, 0, 100, Payload::none, "on"},
    {"off", 0, 0, 102, Payload::none, "off"},
    {"temperature", 1, 1, 106, Payload::words, "temperature C"},
    {"humidity", 1, 1, 110, Payload::words, "humidity P"},
    {"register", 2, 2, 206, Payload::words, "register ADDR VALUE"},
    {"registers", 2, 1 + kMaxBlock, 210, Payload::words, "registers ADDR V1 [V2 ...]"},
    {"signal", 1, 1, 320, Payload::signal_code, "signal CODE"},
    {"signal", 2, 2, 310, Payload::signal_value, "signal CODE VALUE"},
};

std::uint16_t word_of(const std::string& command, const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > 0xFFFF) {
    throw std::invalid_argument(command + ": \"" + text +
                                "\" is not a whole number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ControlRequest parse_control(const std::vector<std::string>& words) {
  if (words.empty()) throw std::invalid_argument("no command; one of:\n" + control_forms());
  const std::string& command = words[0];
  const int args = static_cast<int>(words.size()) - 1;
  const CommandForm* named = nullptr;
  for (const CommandForm& form : kCommandForms) {
    if (command != form.word) continue;
    named = &form;
    if (args < form.min_args || args > form.max_args) continue;
    ControlRequest request;
    request.code = form.code;
    switch (form.payload) {
      case Payload::none:
        break;
      case Payload::words:
        for (auto word = words.begin() + 1; word != words.end(); ++word) {
          const std::uint16_t value = word_of(command, *word);
          unsigned char bytes[2];
          std::memcpy(bytes, &value, sizeof bytes);
          request.payload.insert(request.payload.end(), std::begin(bytes), std::end(bytes));
        }
        break;
      case Payload::signal_code:
        request.payload.assign(words[1].begin(), words[1].end());
        break;
      case Payload::signal_value: {
        Json::Value text;
        text["signal_id"] = words[1];
        text["SetValue"] = words[2];
        const std::string json = Json::writeString(Json::StreamWriterBuilder(), text);
        request.payload.assign(json.begin(), json.end());
        break;
      }
    }
    return request;
  }
  if (named == nullptr) {
    throw std::invalid_argument("unknown command \"" + command + "\"; one of:\n" + control_forms());
  }
  std::string forms;
  for (const CommandForm& form : kCommandForms) {
    if (command == form.word) forms += std::string(forms.empty() ? "" : " or ") + form.usage;
  }
  throw std::invalid_argument(command + ": takes the form " + forms);
}

std::string control_forms() {
  std::string forms;
  for (const CommandForm& form : kCommandForms) forms += std::string("  ") + form.usage + "\n";
  return forms;
}
