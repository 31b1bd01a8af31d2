#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <json/value.h>

// Every JSON text from outside the host (site configurations, device
// settings, simulator scenarios, command requests over MQTT and HTTP) is read
// one way: strictly (no comments anywhere, no trailing commas, no duplicate
// keys, nothing after the value), only UTF-8, no NUL byte anywhere and no
// text holding one, within a length and a depth. Reasons read
// "line L, column C: REASON" where a place is known.
constexpr std::size_t kMaxJsonInput = 1 << 20;
constexpr int kMaxJsonDepth = 64;

struct JsonLimits {
  std::size_t max_bytes = kMaxJsonInput;
  int max_depth = kMaxJsonDepth;  // arrays and objects within each other
};

// The value, or why the text was refused; never throws for any text.
struct StrictJson {
  Json::Value value;
  std::string error;  // empty when the text was taken
};
StrictJson read_strict_json(std::string_view text, const JsonLimits& limits = {});

// The forms for files, whose messages name the file:
// "WHAT: PATH: line L, column C: REASON".
class JsonInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and parses the file; `what` says what it is ("configuration").
// Throws JsonInputError. Never reads more than kMaxJsonInput + 1 bytes, so a
// device or a pipe without end is refused, not read into memory.
Json::Value read_json_input(const std::string& path, const std::string& what);

// The same for a text already read; `source` names it ("configuration: site.json").
Json::Value parse_json_input(const std::string& text, const std::string& source);
