#include "http/page_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "core/config.h"
#include "http/page_server.h"

namespace {

using ::testing::HasSubstr;

Json::Value section_of(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

std::filesystem::path token_file(const std::string& name, const std::string& text, int mode) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

std::string error_of(const Json::Value& section) {
  try {
    parse_page_config(section, ::testing::TempDir());
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

TEST(PageConfig, DefaultsToLoopbackReadOnly) {
  const PageConfig config = parse_page_config(Json::Value(Json::objectValue), "");
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 8080);
  EXPECT_FALSE(config.commands);
  EXPECT_TRUE(config.token.empty());
}

struct ListenCase {
  const char* listen;
  const char* host;
  int port;
};

TEST(PageConfig, TakesTheListenAddressAsGiven) {
  const ListenCase cases[] = {
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"localhost:0", "localhost", 0},
      {"[::1]:8081", "::1", 8081},
  };
  for (const ListenCase& c : cases) {
    Json::Value section;
    section["listen"] = c.listen;
    const PageConfig config = parse_page_config(section, "");
    EXPECT_EQ(config.host, c.host) << c.listen;
    EXPECT_EQ(config.port, c.port) << c.listen;
  }
}

struct RefusedCase {
  const char* section;
  const char* message;
};

TEST(PageConfig, RefusesWhatItCannotUseNamingTheField) {
  const RefusedCase cases[] = {
      {R"({"listen": "8080"})", "http.listen: \"8080\" has no host"},
      {R"({"listen": ":8080"})", "http.listen"},
      {R"({"listen": "host:"})", "needs a port from 0 to 65535"},
      {R"({"listen": "host:65536"})", "needs a port from 0 to 65535"},
      {R"({"listen": "host:-1"})", "needs a port"},
      {R"({"listen": "::1:80"})", "IPv6 address in brackets"},
      {R"({"listen": "[::1:80"})", "http.listen"},
      {R"({"listen": 8080})", "http.listen: must be a non-empty text"},
      {R"({"commands": "yes"})", "http.commands: must be true or false"},
      {R"({"commands": true})", "http.token_file: missing"},
      {R"({"commands": true, "token_file": "no-such-token"})", "http.token_file: cannot read"},
      {R"({"raw_commands": true})", "http.raw_commands: needs http.commands true"},
      {R"({"raw_commands": 1})", "http.raw_commands: must be true or false"},
      {R"({"port": 80})", "http.port: not a setting this host knows"},
      {R"([])", "http: must be an object"},
      {R"({"allowed_hosts": "unit-7"})", "http.allowed_hosts: must be a list"},
      {R"({"allowed_hosts": ["unit 7"]})", "http.allowed_hosts: must be a list"},
      {R"({"allowed_hosts": [""]})", "http.allowed_hosts: must be a list"},
      {R"({"allowed_hosts": [7]})", "http.allowed_hosts: must be a list"},
  };
  for (const RefusedCase& c : cases) {
    EXPECT_THAT(error_of(section_of(c.section)), HasSubstr(c.message)) << c.section;
  }
}

TEST(PageConfig, TakesTheAllowedHostNames) {
  const PageConfig config = parse_page_config(
      section_of(R"({"allowed_hosts": ["unit-7.site.example", "10.0.0.7"]})"), "");
  EXPECT_EQ(config.allowed_hosts, (std::vector<std::string>{"unit-7.site.example", "10.0.0.7"}));
  EXPECT_TRUE(parse_page_config(section_of("{}"), "").allowed_hosts.empty());
}

TEST(PageConfig, ReadsTheTokenFromAFileOnlyItsOwnerReads) {
  Json::Value section;
  section["commands"] = true;
  section["token_file"] = token_file("good.token", "0123456789abcdefXYZ\n", 0600).string();
  EXPECT_EQ(parse_page_config(section, "").token, "0123456789abcdefXYZ");
  EXPECT_FALSE(parse_page_config(section, "").raw_commands);
  section["raw_commands"] = true;
  EXPECT_TRUE(parse_page_config(section, "").raw_commands);
  section.removeMember("raw_commands");

  // A relative path starts at the configuration's folder.
  section["token_file"] = "good.token";
  EXPECT_EQ(parse_page_config(section, ::testing::TempDir()).token, "0123456789abcdefXYZ");

  section["token_file"] = token_file("shared.token", "0123456789abcdefXYZ\n", 0644).string();
  EXPECT_THAT(error_of(section), HasSubstr("can be read by other users"));
  section["token_file"] = token_file("short.token", "secret\n", 0600).string();
  EXPECT_THAT(error_of(section), HasSubstr("shorter than 16 characters"));
  section["token_file"] = token_file("spaced.token", "0123456789 abcdefXYZ\n", 0600).string();
  EXPECT_THAT(error_of(section), HasSubstr("printable characters, no space"));
  section["token_file"] = token_file("two.token", "0123456789abcdef\nXYZ\n", 0600).string();
  EXPECT_THAT(error_of(section), HasSubstr("one line"));
}

TEST(PageConfig, AReadOnlyPageNeedsNoToken) {
  Json::Value section;
  section["commands"] = false;
  section["token_file"] = "no-such-token";
  EXPECT_TRUE(parse_page_config(section, "").token.empty());
}

TEST(SameToken, OnlyTheWholeTokenMatches) {
  const std::string token = "0123456789abcdefXYZ";
  EXPECT_TRUE(same_token(token, token));
  EXPECT_FALSE(same_token("0123456789abcdefXYz", token));  // last byte
  EXPECT_FALSE(same_token("1123456789abcdefXYZ", token));  // first byte
  EXPECT_FALSE(same_token("0123456789abcdef", token));     // a prefix
  EXPECT_FALSE(same_token(token + "0", token));
  EXPECT_FALSE(same_token("", token));
}

struct TimeCase {
  const char* text;
  bool parses;
};

TEST(QueryTime, SecondsOrALocalTimeThatNamesAMoment) {
  const TimeCase cases[] = {
      {"1766052005", true},
      {"2026-12-18 10:00:05", true},
      {"2026-12-18T10:00", true},
      {"2026-02-31 10:00:00", false},  // no such day
      {"2026-12-18 24:00:00", false},
      {"2026-12-18", true},
      {"2026-13-18", false},
      {"yesterday", false},
      {"-5", false},
      {"1766052005.5", false},
      {"", false},
      {"2026-12-18 10:00:05 ", false},
  };
  for (const TimeCase& c : cases) {
    std::time_t time = 0;
    EXPECT_EQ(parse_query_time(c.text, false, time), c.parses) << c.text;
  }
  std::time_t seconds = 0, local = 0;
  ASSERT_TRUE(parse_query_time("1766052005", false, seconds));
  EXPECT_EQ(seconds, 1766052005);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  ASSERT_TRUE(parse_query_time(text, false, local));
  EXPECT_EQ(local, seconds);
  // A day as the end of a range takes in all of it.
  std::time_t day_end = 0, last_second = 0;
  ASSERT_TRUE(parse_query_time("2026-12-18", true, day_end));
  ASSERT_TRUE(parse_query_time("2026-12-18 23:59:59", false, last_second));
  EXPECT_EQ(day_end, last_second);
}

}  // namespace
