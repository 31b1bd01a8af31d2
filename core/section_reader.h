#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/config.h"

// Reads one sink's section of the site configuration with the checks and
// messages of the rest of it: every error is a ConfigError naming the field
// ("mqtt.qos: must be 0, 1 or 2"). A member counts as given when it is there
// and not null.
class SectionReader {
 public:
  // Throws unless the section is an object.
  SectionReader(const Json::Value& section, std::string name);

  // Refuses members other than these.
  void only(std::initializer_list<const char*> keys) const;

  bool has(const char* key) const;
  // A non-empty text.
  std::optional<std::string> text(const char* key) const;
  std::optional<long long> integer(const char* key, long long min, long long max) const;
  // One of the listed whole numbers.
  std::optional<long long> choice(const char* key, std::initializer_list<long long> allowed) const;
  std::optional<bool> flag(const char* key) const;
  // A list of at most `max_count` non-empty texts of at most `max_length`
  // characters each, without spaces; empty when absent.
  std::vector<std::string> words(const char* key, std::size_t max_count,
                                 std::size_t max_length) const;

  // "mqtt.qos"
  std::string field(const char* key) const { return name_ + "." + key; }
  FieldNamer namer() const {
    return [name = name_](const std::string& key) { return name + "." + key; };
  }

 private:
  const Json::Value* member(const char* key) const;

  const Json::Value& section_;
  std::string name_;
};
