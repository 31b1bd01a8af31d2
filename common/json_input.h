#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <json/value.h>

// The JSON files a person writes for our programs (site configurations,
// device settings, simulator scenarios), read one way: strictly (no comments,
// no trailing commas, no duplicate keys, nothing after the value), no text
// holding a NUL character, at most kMaxJsonInput bytes. Every message has
// one form: "WHAT: PATH: line L, column C: REASON".
class JsonInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxJsonInput = 1 << 20;

// Reads and parses the file; `what` says what it is ("configuration").
// Throws JsonInputError. Never reads more than kMaxJsonInput + 1 bytes, so a
// device or a pipe without end is refused, not read into memory.
Json::Value read_json_input(const std::string& path, const std::string& what);

// The same for a text already read; `source` names it ("configuration: site.json").
Json::Value parse_json_input(const std::string& text, const std::string& source);
