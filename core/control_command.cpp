/*
 * Turns a worded command into a control code and payload bytes, or throws before there is a
 * request to send. The word and the number of arguments pick a row of the command table, and the
 * row's payload kind decides how the arguments are checked and encoded. Setpoint values travel as
 * tenths: the text is parsed to tenths, held against the interlock and the register's range, then
 * encoded as whole units or, when a tenth is left over, as a register write. The tables are
 * constant, so no call depends on an earlier one.
 */
#include "core/control_command.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <json/value.h>
#include <json/writer.h>

#include "core/config.h"

namespace {

// How parse_control encodes the arguments; a new kind needs its own case in the switch there.
enum class Payload {
  none,
  words,         // 16-bit numbers in the host's byte order
  setpoint,      // one 16-bit number, checked against the setpoint's interlock
  signal_code,   // the code's bytes
  signal_value,  // a JSON request naming the code and the value
};

// One accepted form of a command. Two rows may share a word when their argument counts differ, as
// the two "signal" rows do.
struct CommandForm {
  const char* word;
  int min_args;
  int max_args;
  int code;
  Payload payload;
  const char* usage;
};

// Bounds the values, not the arguments: "registers" also takes an address, so its row allows 1 +
// 123 = 124 arguments.
constexpr int kMaxBlock = 123;
// Shared by the "register" command and by setpoints with a tenth, so "temperature 24.5" yields the
// same request as "register 8 245".
constexpr int kWriteRegisterCode = 206;

// Row order is the order control_forms lists them in. The word of a Payload::setpoint row must
// also be a name in kSetpoints, because parse_control dereferences that lookup without a null
// test.
constexpr CommandForm kCommandForms[] = {
    {"on", 0, 0, 100, Payload::none, "on"},
    {"off", 0, 0, 102, Payload::none, "off"},
    {"temperature", 1, 1, 106, Payload::setpoint, "temperature C"},
    {"humidity", 1, 1, 110, Payload::setpoint, "humidity P"},
    {"register", 2, 2, kWriteRegisterCode, Payload::words, "register ADDR VALUE"},
    {"registers", 2, 1 + kMaxBlock, 210, Payload::words, "registers ADDR V1 [V2 ...]"},
    {"signal", 1, 1, 320, Payload::signal_code, "signal CODE"},
    {"signal", 2, 2, 310, Payload::signal_value, "signal CODE VALUE"},
};

// The interlock keeps to what a machine room is run at; the unit's own
// register would take far more.
constexpr Setpoint kSetpoints[] = {
    {"temperature", 106, "°C", "degrees Celsius", 0, 50, {"6016A2101001", "150800310010"}, 8},
    // Written at 11, read back by the poll from 13, as the device does.
    {"humidity", 110, "%", "percent", 0, 100, {"150800340010", nullptr}, 11},
};

// Ends the refusals of a value. The claim holds because parsing throws before a ControlRequest is
// returned to the caller.
const char* const kNothingSent = "; nothing was sent";

// Parses into an unsigned, so a sign or a leading space fails, and the test of `stop` refuses
// trailing text such as "12x". The value is bounded before it is narrowed: 65536 would otherwise
// become 0.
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

// Copies the number's bytes as they lie in memory, so the order is the host's: 245 adds F5 00 on a
// little-endian machine.
void append_word(std::vector<unsigned char>& payload, std::uint16_t value) {
  unsigned char bytes[2];
  std::memcpy(bytes, &value, sizeof bytes);
  payload.insert(payload.end(), std::begin(bytes), std::end(bytes));
}

// The device's setpoint commands take whole units; a value with a tenth is
// written to the setpoint's register as it is, which the device confirms the
// same way. True when `request` became that register write.
bool as_register_write(const Setpoint& setpoint, int tenths, ControlRequest& request) {
  // Whole units leave the request untouched and the caller encodes them. For 24.5 degrees, tenths
  // is 245 and 245 % 10 is 5, so the request becomes code 206 with the words 8 and 245. Expects
  // tenths already bounded by checked_setpoint, or the cast would cut it.
  if (tenths % 10 == 0) return false;
  request.code = kWriteRegisterCode;
  request.payload.clear();
  append_word(request.payload, static_cast<std::uint16_t>(setpoint.register_address));
  append_word(request.payload, static_cast<std::uint16_t>(tenths));
  return true;
}

// Lists the codes "signal CODE VALUE" accepts, for its refusal, with a setpoint's alternatives
// joined by "or". An unused slot in `signals` is null and has to be skipped before a string is
// made of it.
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

// "24.5" as 245; none for a text that is not an optional sign, digits and at
// most one decimal. `huge` tells a number too long to hold.
std::optional<long long> tenths_of(const std::string& text, bool& huge) {
  huge = false;
  // `at` is where the digits start: 1 after a sign, else 0.
  std::size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  const bool negative = at == 1 && text[0] == '-';
  const std::size_t digits = text.find_first_not_of("0123456789", at);
  const std::size_t whole_end = digits == std::string::npos ? text.size() : digits;
  // No digit before the point or the end: refuses "", "-" and ".5".
  if (whole_end == at) return std::nullopt;
  int tenth = 0;
  if (whole_end != text.size()) {
    // After the whole part exactly two characters may follow, a point and a digit, so "24.",
    // "24.55" and "24,5" are refused.
    if (text.size() != whole_end + 2 || text[whole_end] != '.' || text.back() < '0' ||
        text.back() > '9') {
      return std::nullopt;
    }
    tenth = text.back() - '0';
  }
  long long whole = 0;
  const auto [stop, error] = std::from_chars(text.data() + at, text.data() + whole_end, whole);
  // Bounding the whole part keeps the multiplication below from overflowing. It is a coarse limit:
  // "70000" is huge, while "7000" passes as 70000 tenths and is left to checked_setpoint.
  if (error == std::errc::result_out_of_range || whole > kSetpointRegisterMax) {
    huge = true;
    return std::nullopt;
  }
  const long long tenths = whole * 10 + tenth;
  // "-0" comes out as plain 0 and so meets a lower bound of 0.
  return negative ? -tenths : tenths;
}

// 245 as "24.5", 240 as "24".
std::string tenths_text(long long tenths) {
  // The sign is written apart because -5 / 10 is 0 and would lose it; this way -5 gives "-0.5".
  const std::string sign = tenths < 0 ? "-" : "";
  const long long magnitude = tenths < 0 ? -tenths : tenths;
  return sign + std::to_string(magnitude / 10) +
         (magnitude % 10 == 0 ? "" : "." + std::to_string(magnitude % 10));
}

// The setpoint whose register is at `address`, if any.
const Setpoint* setpoint_at(unsigned address) {
  for (const Setpoint& setpoint : kSetpoints) {
    if (static_cast<unsigned>(setpoint.register_address) == address) return &setpoint;
  }
  return nullptr;
}

// A write as it is that reaches a setpoint's register keeps to the setpoint's
// interlock, in the register's tenths. `words`: the command, the first
// address, then one value per register.
void check_setpoint_registers(const std::vector<std::string>& words) {
  // Relies on parse_control having matched the argument count, so words[1] is there.
  const std::string& command = words[0];
  const unsigned first = word_of(command, words[1]);
  for (std::size_t i = 2; i < words.size(); ++i) {
    // Each register of a block is looked at, not just the first: "registers 7 1 600" puts 600 in
    // register 8, the temperature's, where the interlock ends at 500, and the whole command is
    // refused.
    const unsigned address = first + static_cast<unsigned>(i - 2);
    const Setpoint* setpoint = setpoint_at(address);
    if (setpoint == nullptr) continue;
    const unsigned value = word_of(command, words[i]);
    // The cast to unsigned needs interlock bounds that are not negative, as those in kSetpoints
    // are.
    const auto tenths = [](int units) { return static_cast<unsigned>(units) * 10; };
    if (value >= tenths(setpoint->lowest) && value <= tenths(setpoint->highest)) continue;
    throw std::invalid_argument(
        command + ": " + words[i] + " for register " + std::to_string(address) + " (the " +
        setpoint->name + " setpoint, in tenths of " + setpoint->unit +
        ") is outside the interlock of " + std::to_string(tenths(setpoint->lowest)) + " to " +
        std::to_string(tenths(setpoint->highest)) + kNothingSent + " (--force writes it as it is)");
  }
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and is not to be
// freed. Null for an unknown name.
const Setpoint* find_setpoint(std::string_view name) {
  for (const Setpoint& setpoint : kSetpoints) {
    if (name == setpoint.name) return &setpoint;
  }
  return nullptr;
}

// Several codes may lead to one setpoint. Null slots are skipped, since comparing with one would
// read through a null pointer.
const Setpoint* find_setpoint_by_signal(std::string_view code) {
  for (const Setpoint& setpoint : kSetpoints) {
    for (const char* signal : setpoint.signals) {
      if (signal != nullptr && code == signal) return &setpoint;
    }
  }
  return nullptr;
}

// Checks in three steps: is it a number, is it within the interlock (skipped with `force`), can
// the register hold it. The order decides which message a bad value gets.
int checked_setpoint(const Setpoint& setpoint, const std::string& text, bool force) {
  const std::string unit = std::string(" ") + setpoint.unit;
  const auto range = [&](long long low_tenths, long long high_tenths) {
    return tenths_text(low_tenths) + " to " + tenths_text(high_tenths) + unit;
  };
  // The interlock is kept in whole units but compared in tenths, so 50.1 (501) is refused against
  // 50 (500).
  const long long lowest = 10LL * setpoint.lowest;
  const long long highest = 10LL * setpoint.highest;
  bool huge = false;
  const std::optional<long long> tenths = tenths_of(text, huge);
  if (!tenths && !huge) {
    throw std::invalid_argument(std::string(setpoint.name) + ": " + quoted_input(text) +
                                " is not a number with at most one decimal (" + setpoint.units +
                                ", " + range(lowest, force ? kSetpointRegisterMax : highest) + ")" +
                                kNothingSent);
  }
  const std::string given = text + unit;
  // `huge` has to be tested first: a huge number leaves `tenths` empty, and reading it then would
  // be undefined.
  if (!force && (huge || *tenths < lowest || *tenths > highest)) {
    throw std::invalid_argument(std::string(setpoint.name) + ": " + given +
                                " is outside the interlock of " + range(lowest, highest) +
                                kNothingSent +
                                " (--force sends up to what the unit's register holds)");
  }
  // With the present interlocks only a forced value gets here out of range. A forced "7000" is
  // 70000 tenths, above 65535, and a forced "-5" is -50.
  if (huge || *tenths < 0 || *tenths > kSetpointRegisterMax) {
    // The bound it passes: a huge number may be a huge negative one.
    const bool below = huge ? text.front() == '-' : *tenths < 0;
    const std::string passed =
        below ? " is less than 0" + unit + ", the least the unit's" : " is more than the unit's";
    throw std::invalid_argument(std::string(setpoint.name) + ": " + given + passed +
                                " setpoint register can hold (" + range(0, kSetpointRegisterMax) +
                                ", as it holds tenths)" + kNothingSent);
  }
  return static_cast<int>(*tenths);
}

// A whole double such as 24.0 counts as an Int64 for jsoncpp and gives "24". A very large or small
// double may come out with an exponent, which checked_setpoint then refuses as no number.
std::optional<std::string> setpoint_word(const Json::Value& value) {
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (!value.isDouble()) return std::nullopt;
  // The shortest text that reads back as the same double: 24.5, not 24.499999.
  char text[32];
  // 32 bytes hold the shortest form of any double, so the result's error code needs no test.
  const auto written = std::to_chars(text, text + sizeof text, value.asDouble());
  return std::string(text, written.ptr);
}

// The first row that fits both the word and the argument count builds the request and returns it;
// leaving the loop means that no row fitted.
ControlRequest parse_control(const std::vector<std::string>& words, bool force) {
  if (words.empty()) throw std::invalid_argument("no command; one of:\n" + control_forms());
  const std::string& command = words[0];
  const int args = static_cast<int>(words.size()) - 1;
  // Remembers that the word was known, which tells a wrong number of arguments from an unknown
  // command.
  const CommandForm* named = nullptr;
  for (const CommandForm& form : kCommandForms) {
    if (command != form.word) continue;
    named = &form;
    // Goes on rather than failing, as a later row may have the same word: "signal CODE VALUE"
    // fails the one-argument row and matches the next.
    if (args < form.min_args || args > form.max_args) continue;
    ControlRequest request;
    request.code = form.code;
    switch (form.payload) {
      case Payload::none:
        break;
      case Payload::words:
        // Runs before any word is encoded. With `force` the interlock is skipped, but word_of
        // still holds each word to 0..65535.
        if (!force) check_setpoint_registers(words);
        for (auto word = words.begin() + 1; word != words.end(); ++word) {
          append_word(request.payload, word_of(command, *word));
        }
        break;
      case Payload::setpoint: {
        const Setpoint& setpoint = *find_setpoint(command);
        const int tenths = checked_setpoint(setpoint, words[1], force);
        if (!as_register_write(setpoint, tenths, request)) {
          // The division is exact, as as_register_write has taken the values with a tenth: 240 is
          // sent as 24.
          append_word(request.payload, static_cast<std::uint16_t>(tenths / 10));
        }
        break;
      }
      case Payload::signal_code:
        // The code goes out as typed, with no check against the known setpoint codes.
        request.payload.assign(words[1].begin(), words[1].end());
        break;
      case Payload::signal_value: {
        const Setpoint* setpoint = find_setpoint_by_signal(words[1]);
        if (setpoint == nullptr) {
          throw std::invalid_argument("signal " + words[1] +
                                      ": names no setpoint; the setpoints' codes are " +
                                      setpoint_codes() + kNothingSent);
        }
        const int tenths = checked_setpoint(*setpoint, words[2], force);
        // A value with a tenth leaves the switch with the register write in place of the JSON
        // request; going on would overwrite its payload while keeping code 206.
        if (as_register_write(*setpoint, tenths, request)) break;
        Json::Value text;
        text["signal_id"] = words[1];
        text["SetValue"] = tenths / 10;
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
  // Collects the usages of the word's rows, so "signal" alone is answered with "signal CODE or
  // signal CODE VALUE".
  std::string forms;
  for (const CommandForm& form : kCommandForms) {
    if (command != form.word) continue;
    forms += std::string(forms.empty() ? "" : " or ") + form.usage;
  }
  throw std::invalid_argument(command + ": takes the form " + forms);
}

// Looks at the control code alone, so a one-argument "signal" (320) counts as switching whichever
// signal code its payload carries.
bool switches_power(int code) {
  return code == 100 || code == 102 || code == 320;
}

std::string control_forms() {
  std::string forms;
  for (const CommandForm& form : kCommandForms) {
    forms += std::string("  ") + form.usage;
    // Only setpoint rows get a range, taken from the interlock so that the help follows the table:
    // "temperature C  (0 to 50 °C)".
    if (const Setpoint* setpoint =
            form.payload == Payload::setpoint ? find_setpoint(form.word) : nullptr) {
      forms += "  (" + std::to_string(setpoint->lowest) + " to " +
               std::to_string(setpoint->highest) + " " + setpoint->unit + ")";
    }
    forms += "\n";
  }
  return forms;
}
