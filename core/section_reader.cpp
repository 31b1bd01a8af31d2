/*
 * Turns one JSON object of settings into checked, typed values and throws at the first that does
 * not fit. The getters keep nothing between calls, so their order is free. Each looks just at the
 * key it is asked for, so a misspelt key goes unnoticed unless the caller also runs only().
 */
#include "core/section_reader.h"

#include <algorithm>
#include <cstring>

// Keeps a reference to the section, not a copy: the JSON value must outlive the reader.
SectionReader::SectionReader(const Json::Value& section, std::string name)
    : section_(section), name_(std::move(name)) {
  if (!section_.isObject()) throw ConfigError(name_ + ": must be an object");
}

// Goes by the names present, so an unknown key is refused even when its value is null.
void SectionReader::only(std::initializer_list<const char*> keys) const {
  for (const std::string& key : section_.getMemberNames()) {
    const bool known =
        std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
    if (!known) throw ConfigError(name_ + "." + key + ": not a setting this host knows");
  }
}

const Json::Value* SectionReader::member(const char* key) const {
  return given_member(section_, key);
}

bool SectionReader::has(const char* key) const {
  return member(key) != nullptr;
}

std::optional<std::string> SectionReader::text(const char* key) const {
  if (!has(key)) return std::nullopt;
  return read_text(section_, key, namer(), true);
}

std::optional<long long> SectionReader::integer(const char* key, long long min,
                                                long long max) const {
  return read_integer(section_, key, min, max, namer());
}

std::optional<long long> SectionReader::choice(const char* key,
                                               std::initializer_list<long long> allowed) const {
  const Json::Value* value = member(key);
  if (value == nullptr) return std::nullopt;
  // The type test comes first because asInt64() throws the JSON library's own error on a text that
  // is no number.
  if (value->isInt64() &&
      std::find(allowed.begin(), allowed.end(), value->asInt64()) != allowed.end()) {
    return value->asInt64();
  }
  std::string list;
  std::size_t i = 0;
  for (const long long option : allowed) {
    // For 0, 1, 2 this builds "0, 1 or 2"; a single option stands alone.
    list += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + std::to_string(option);
    ++i;
  }
  throw ConfigError(field(key) + ": must be " + list);
}

std::optional<bool> SectionReader::flag(const char* key) const {
  const Json::Value* value = member(key);
  if (value == nullptr) return std::nullopt;
  // Strict, as asBool() would also convert numbers: 0 and 1 are refused.
  if (!value->isBool()) throw ConfigError(field(key) + ": must be true or false");
  return value->asBool();
}

std::vector<std::string> SectionReader::words(const char* key, std::size_t max_count,
                                              std::size_t max_length) const {
  std::vector<std::string> words;
  const Json::Value* value = member(key);
  if (value == nullptr) return words;
  const std::string what = field(key) + ": must be a list of at most " + std::to_string(max_count) +
                           " texts of 1 to " + std::to_string(max_length) +
                           " characters without spaces";
  // An empty list passes and gives the same result as an absent one.
  if (!value->isArray() || value->size() > max_count) throw ConfigError(what);
  for (const Json::Value& item : *value) {
    // The length is counted in bytes, so a UTF-8 letter beyond ASCII takes more than one.
    const bool fits = item.isString() && !item.asString().empty() &&
                      item.asString().size() <= max_length &&
                      item.asString().find_first_of(" \t\r\n") == std::string::npos;
    if (!fits) throw ConfigError(what);
    words.push_back(item.asString());
  }
  return words;
}
