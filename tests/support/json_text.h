#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

// A JSON text as a value; text that is not JSON fails the test.
inline Json::Value parse_json(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors))
      << errors << " in: " << text;
  return value;
}
