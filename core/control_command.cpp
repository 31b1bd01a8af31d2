#include "core/control_command.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <json/value.h>
#include <json/writer.h>

#include "core/config.h"

namespace {

enum class Payload {
  none,
  words,         // 16-bit numbers in the host's byte order
  setpoint,      // one 16-bit number, checked against the setpoint's interlock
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
    {"temperature", 1, 1, 106, Payload::setpoint, "temperature C"},
    {"humidity", 1, 1, 110, Payload::setpoint, "humidity P"},
    {"register", 2, 2, 206, Payload::words, "register ADDR VALUE"},
    {"registers", 2, 1 + kMaxBlock, 210, Payload::words, "registers ADDR V1 [V2 ...]"},
    {"signal", 1, 1, 320, Payload::signal_code, "signal CODE"},
    {"signal", 2, 2, 310, Payload::signal_value, "signal CODE VALUE"},
};

// The interlock keeps to what a machine room is run at; the unit's own
// register would take far more.
constexpr Setpoint kSetpoints[] = {
    {"temperature", 106, "°C", "degrees Celsius", 0, 50, {"6016A2101001", "150800310010"}},
    {"humidity", 110, "%", "percent", 0, 100, {"150800340010", nullptr}},
};

const char* const kNothingSent = "; nothing was sent";

std::uint16_t word_of(const std::string& command, const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > 0xFFFF) {
    throw std::invalid_argument(command + ": " + quoted_input(text) +
                                " is not a whole number from 0 to 65535" + kNothingSent);
  }
  return static_cast<std::uint16_t>(value);
}

void append_word(std::vector<unsigned char>& payload, std::uint16_t value) {
  unsigned char bytes[2];
  std::memcpy(bytes, &value, sizeof bytes);
  payload.insert(payload.end(), std::begin(bytes), std::end(bytes));
}

std::string setpoint_codes() {
  std::string codes;
  for (const Setpoint& setpoint : kSetpoints) {
    std::string these;
    for (const char* code : setpoint.signals) {
      if (code != nullptr) these += (these.empty() ? "" : " or ") + std::string(code);
    }
    codes += (codes.empty() ? "" : ", ") + these + " (" + setpoint.name + ")";
  }
  return codes;
}

}  // namespace

const Setpoint* find_setpoint(std::string_view name) {
  for (const Setpoint& setpoint : kSetpoints) {
    if (name == setpoint.name) return &setpoint;
  }
  return nullptr;
}

const Setpoint* find_setpoint_by_signal(std::string_view code) {
  for (const Setpoint& setpoint : kSetpoints) {
    for (const char* signal : setpoint.signals) {
      if (signal != nullptr && code == signal) return &setpoint;
    }
  }
  return nullptr;
}

int checked_setpoint(const Setpoint& setpoint, const std::string& text, bool force) {
  const std::string unit = std::string(" ") + setpoint.unit;
  const auto range = [&](long long low, long long high) {
    return std::to_string(low) + " to " + std::to_string(high) + unit;
  };
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || stop != end ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    throw std::invalid_argument(
        std::string(setpoint.name) + ": " + quoted_input(text) + " is not a whole number (" +
        setpoint.units + ", " + std::to_string(setpoint.lowest) + " to " +
        std::to_string(force ? kSetpointRegisterMax : setpoint.highest) + ")" + kNothingSent);
  }
  const bool huge = error == std::errc::result_out_of_range;
  const std::string given = text + unit;
  if (!force && (huge || value < setpoint.lowest || value > setpoint.highest)) {
    throw std::invalid_argument(std::string(setpoint.name) + ": " + given +
                                " is outside the interlock of " +
                                range(setpoint.lowest, setpoint.highest) + kNothingSent +
                                " (--force sends up to what the unit's register holds)");
  }
  if (huge || value < 0 || value > kSetpointRegisterMax) {
    // The bound it passes: a huge number may be a huge negative one.
    const bool below = huge ? text.front() == '-' : value < 0;
    const std::string passed =
        below ? " is less than 0" + unit + ", the least the unit's" : " is more than the unit's";
    throw std::invalid_argument(std::string(setpoint.name) + ": " + given + passed +
                                " setpoint register can hold (" + range(0, kSetpointRegisterMax) +
                                ", as it holds tenths)" + kNothingSent);
  }
  return static_cast<int>(value);
}

ControlRequest parse_control(const std::vector<std::string>& words, bool force) {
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
          append_word(request.payload, word_of(command, *word));
        }
        break;
      case Payload::setpoint:
        append_word(request.payload, static_cast<std::uint16_t>(checked_setpoint(
                                         *find_setpoint(command), words[1], force)));
        break;
      case Payload::signal_code:
        request.payload.assign(words[1].begin(), words[1].end());
        break;
      case Payload::signal_value: {
        const Setpoint* setpoint = find_setpoint_by_signal(words[1]);
        if (setpoint == nullptr) {
          throw std::invalid_argument("signal " + words[1] +
                                      ": names no setpoint; the setpoints' codes are " +
                                      setpoint_codes() + kNothingSent);
        }
        Json::Value text;
        text["signal_id"] = words[1];
        text["SetValue"] = checked_setpoint(*setpoint, words[2], force);
        const std::string json = Json::writeString(Json::StreamWriterBuilder(), text);
        request.payload.assign(json.begin(), json.end());
        break;
      }
    }
    return request;
  }
  if (named == nullptr) {
    throw std::invalid_argument("unknown command " + quoted_input(command) + "; one of:\n" +
                                control_forms());
  }
  std::string forms;
  for (const CommandForm& form : kCommandForms) {
    if (command != form.word) continue;
    forms += std::string(forms.empty() ? "" : " or ") + form.usage;
  }
  throw std::invalid_argument(command + ": takes the form " + forms);
}

bool switches_power(int code) {
  return code == 100 || code == 102 || code == 320;
}

std::string control_forms() {
  std::string forms;
  for (const CommandForm& form : kCommandForms) {
    forms += std::string("  ") + form.usage;
    if (const Setpoint* setpoint =
            form.payload == Payload::setpoint ? find_setpoint(form.word) : nullptr) {
      forms += "  (" + std::to_string(setpoint->lowest) + " to " +
               std::to_string(setpoint->highest) + " " + setpoint->unit + ")";
    }
    forms += "\n";
  }
  return forms;
}
