#include "sim/faults.h"

#include "sim/words.h"

namespace {

using Words = std::vector<std::string_view>;
using Error = std::optional<std::string>;

constexpr long kLongestDelayMs = 60000;

Error set_drop(Faults& faults, const Words& args) {
  const auto n = args.size() == 1 ? parse_number(args[0], 0, 1000000) : std::nullopt;
  if (!n) return "usage: drop N (N >= 0)";
  faults.drop.set(*n);
  return std::nullopt;
}

Error set_delay(Faults& faults, const Words& args) {
  const auto ms = args.size() == 1 ? parse_number(args[0], 0, kLongestDelayMs) : std::nullopt;
  if (!ms) return "usage: delay MS (0.." + std::to_string(kLongestDelayMs) + ")";
  faults.delay_ms = *ms;
  return std::nullopt;
}

Error set_corrupt(Faults& faults, const Words& args) {
  const auto n = args.empty()       ? std::optional<long>(1)
                 : args.size() == 1 ? parse_number(args[0], 0, 1000000)
                                    : std::nullopt;
  if (!n) return "usage: corrupt [N] (N >= 0)";
  faults.corrupt.set(*n);
  return std::nullopt;
}

Error set_exception(Faults& faults, const Words& args) {
  if (args.size() == 1 && args[0] == "off") {
    faults.exceptions.clear();
    return std::nullopt;
  }
  const Error usage =
      "usage: exception CODE [function F] [address A] (CODE 1..11, F 1..127, A 0..65535)";
  const auto code = args.empty() ? std::nullopt : parse_number(args[0], 1, 11);
  if (!code || args.size() % 2 == 0) return usage;
  ExceptionRule rule;
  rule.code = static_cast<int>(*code);
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const bool is_function = args[i] == "function";
    if (!is_function && args[i] != "address") return usage;
    const auto value = parse_number(args[i + 1], is_function ? 1 : 0, is_function ? 127 : 65535);
    if (!value) return usage;
    (is_function ? rule.function : rule.address) = static_cast<int>(*value);
  }
  faults.exceptions.push_back(rule);
  return std::nullopt;
}

Error set_echo(Faults& faults, const Words& args) {
  constexpr struct {
    std::string_view word;
    EchoFault echo;
  } kModes[] = {
      {"applied", EchoFault::applied}, {"ignored", EchoFault::ignored}, {"off", EchoFault::off}};
  for (const auto& mode : kModes) {
    if (args.size() == 1 && args[0] == mode.word) {
      faults.echo = mode.echo;
      return std::nullopt;
    }
  }
  return "usage: echo applied|ignored|off";
}

struct FaultKind {
  std::string_view name;
  Error (*set)(Faults&, const Words&);
};

constexpr FaultKind kKinds[] = {
    {"drop", set_drop},           {"delay", set_delay}, {"corrupt", set_corrupt},
    {"exception", set_exception}, {"echo", set_echo},
};

}  // namespace

std::optional<int> Faults::exception_for(int function, int address) const {
  for (const auto& rule : exceptions) {
    if (rule.function && *rule.function != function) continue;
    if (rule.address && *rule.address != address) continue;
    return rule.code;
  }
  return std::nullopt;
}

std::optional<std::string> set_fault(Faults& faults, const Words& words) {
  if (words.empty()) return "usage: fault drop|delay|corrupt|exception|echo ...";
  for (const auto& kind : kKinds)
    if (words[0] == kind.name) return kind.set(faults, Words(words.begin() + 1, words.end()));
  return "unknown fault '" + std::string(words[0]) + "' (drop, delay, corrupt, exception, echo)";
}
