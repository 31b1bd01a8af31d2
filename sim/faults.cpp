#include "sim/faults.h"

#include "sim/words.h"

namespace {

using Words = std::vector<std::string_view>;
using Error = std::optional<std::string>;

constexpr long kLargestCount = 1000000;
constexpr long kLongestDelayMs = 60000;
constexpr std::string_view kOnly = " [function F] [address A]";

// Reads "function F" and "address A", in either order, from words[from] on.
std::optional<RequestFilter> parse_filter(const Words& words, std::size_t from) {
  RequestFilter filter;
  if ((words.size() - from) % 2 != 0) return std::nullopt;
  for (std::size_t i = from; i < words.size(); i += 2) {
    const bool is_function = words[i] == "function";
    auto& field = is_function ? filter.function : filter.address;
    if ((!is_function && words[i] != "address") || field) return std::nullopt;
    const auto value = parse_number(words[i + 1], is_function ? 1 : 0, is_function ? 127 : 65535);
    if (!value) return std::nullopt;
    field = static_cast<int>(*value);
  }
  return filter;
}

// "WORD N [ONLY]"; with a default for N, "WORD [N] [ONLY]".
Error set_every_nth(EveryNth& fault, std::string_view name, const Words& args,
                    std::optional<long> default_n) {
  const bool n_given = !args.empty() && args[0] != "function" && args[0] != "address";
  const auto n = n_given ? parse_number(args[0], 0, kLargestCount) : default_n;
  const auto filter = parse_filter(args, n_given ? 1 : 0);
  if (!n || !filter) {
    const std::string count = default_n ? " [N]" : " N";
    return "usage: " + std::string(name) + count + std::string(kOnly) + " (N >= 0)";
  }
  fault.set(*n, *filter);
  return std::nullopt;
}

Error set_drop(Faults& faults, const Words& args) {
  return set_every_nth(faults.drop, "drop", args, std::nullopt);
}

Error set_corrupt(Faults& faults, const Words& args) {
  return set_every_nth(faults.corrupt, "corrupt", args, 1);
}

Error set_close_after_answer(Faults& faults, const Words& args) {
  return set_every_nth(faults.close_after_answer, "close-after-answer", args, 1);
}

Error set_pause(Delay& fault, std::string_view name, const Words& args) {
  const auto ms = args.empty() ? std::nullopt : parse_number(args[0], 0, kLongestDelayMs);
  const auto filter = parse_filter(args, 1);
  if (!ms || !filter)
    return "usage: " + std::string(name) + " MS" + std::string(kOnly) + " (MS 0.." +
           std::to_string(kLongestDelayMs) + ")";
  fault = {*ms, *filter};
  return std::nullopt;
}

Error set_delay(Faults& faults, const Words& args) {
  return set_pause(faults.delay, "delay", args);
}

Error set_dribble(Faults& faults, const Words& args) {
  return set_pause(faults.dribble, "dribble", args);
}

Error set_hostile(Faults& faults, std::string_view name, const Words& args) {
  std::string variants;
  for (const auto& row : kHostileWords) {
    if (row.name != name) continue;
    if (row.variant.empty())
      return set_every_nth(faults.hostile[static_cast<std::size_t>(row.hostile)], name, args, 1);
    if (!args.empty() && args[0] == row.variant) {
      return set_every_nth(faults.hostile[static_cast<std::size_t>(row.hostile)],
                           std::string(name) + " " + std::string(row.variant),
                           Words(args.begin() + 1, args.end()), 1);
    }
    variants += (variants.empty() ? "" : "|") + std::string(row.variant);
  }
  return "usage: " + std::string(name) + " " + variants + " [N]" + std::string(kOnly);
}

Error set_exception(Faults& faults, const Words& args) {
  if (args.size() == 1 && args[0] == "off") {
    faults.exceptions.clear();
    return std::nullopt;
  }
  const auto code = args.empty() ? std::nullopt : parse_number(args[0], 0, 255);
  const auto filter = parse_filter(args, 1);
  if (!code || !filter) return "usage: exception CODE" + std::string(kOnly) + " (CODE 0..255)";
  faults.exceptions.push_back({static_cast<int>(*code), *filter});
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
    {"drop", set_drop},
    {"delay", set_delay},
    {"corrupt", set_corrupt},
    {"exception", set_exception},
    {"echo", set_echo},
    {"dribble", set_dribble},
    {"close-after-answer", set_close_after_answer},
};

}  // namespace

std::optional<int> Faults::exception_for(int function, int address) const {
  for (const auto& rule : exceptions)
    if (rule.filter.covers(function, address)) return rule.code;
  return std::nullopt;
}

Hostile Faults::hostile_for(int function, int address) {
  Hostile due = Hostile::none;
  for (std::size_t i = 0; i < kHostileKinds; ++i) {
    if (hostile[i].fires(function, address) && due == Hostile::none) due = static_cast<Hostile>(i);
  }
  return due;
}

std::optional<std::string> set_fault(Faults& faults, const Words& words) {
  constexpr std::string_view kNames =
      "drop, delay, corrupt, exception, echo, dribble, close-after-answer, unit, protocol, "
      "transaction, function, count, half, twice, stream";
  if (words.empty()) return "usage: fault KIND ... (" + std::string(kNames) + ")";
  const Words args(words.begin() + 1, words.end());
  for (const auto& kind : kKinds)
    if (words[0] == kind.name) return kind.set(faults, args);
  for (const auto& row : kHostileWords)
    if (words[0] == row.name) return set_hostile(faults, row.name, args);
  return "unknown fault '" + std::string(words[0]) + "' (" + std::string(kNames) + ")";
}
