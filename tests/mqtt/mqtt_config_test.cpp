#include "mqtt/mqtt_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::filesystem::path scratch() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const auto dir = std::filesystem::path(::testing::TempDir()) / "mqtt_config" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
}

Json::Value section(const std::string& broker = "mqtt://127.0.0.1:1883") {
  Json::Value s(Json::objectValue);
  s["broker"] = broker;
  return s;
}

TEST(MqttSection, TheIssuesExampleReadsAsWritten) {
  const auto dir = scratch();
  write(dir / "mqtt.pass", "s3cret\n");
  Json::Value s = section();
  s["client_id"] = "site-7";
  s["topic_prefix"] = "kr40";
  s["username"] = "gw";
  s["password_file"] = "mqtt.pass";
  s["qos"] = 1;
  s["commands"] = false;
  const MqttSettings settings = parse_mqtt_section(s, dir.string());
  EXPECT_FALSE(settings.tls);
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 1883);
  EXPECT_EQ(settings.client_id, "site-7");
  EXPECT_EQ(settings.username, "gw");
  EXPECT_EQ(settings.password_file, (dir / "mqtt.pass").string());
  EXPECT_EQ(read_password(settings.password_file), "s3cret");
  EXPECT_EQ(settings.broker(), "mqtt://127.0.0.1:1883");
}

TEST(MqttSection, DefaultsAndTheForms) {
  const MqttSettings plain = parse_mqtt_section(section("mqtt://broker.example"), "");
  EXPECT_EQ(plain.port, 1883);
  EXPECT_EQ(plain.qos, 1);
  EXPECT_FALSE(plain.commands);
  EXPECT_FALSE(plain.raw_commands);
  Json::Value raw = section("mqtt://broker.example");
  raw["commands"] = true;
  raw["raw_commands"] = true;
  EXPECT_TRUE(parse_mqtt_section(raw, "").raw_commands);
  EXPECT_EQ(plain.topic_prefix, "kr40");
  EXPECT_EQ(plain.client_id.rfind("vornhost", 0), 0U);
  EXPECT_EQ(plain.alarm_backlog, 10000U);
  EXPECT_EQ(plain.discovery_prefix, "");  // no discovery unless asked

  Json::Value discovery = section("mqtt://broker.example");
  discovery["homeassistant"]["discovery_prefix"] = "ha/discovery";
  EXPECT_EQ(parse_mqtt_section(discovery, "").discovery_prefix, "ha/discovery");
  discovery["homeassistant"] = Json::Value(Json::objectValue);
  EXPECT_EQ(parse_mqtt_section(discovery, "").discovery_prefix, "homeassistant");

  const MqttSettings tls = parse_mqtt_section(section("mqtts://[::1]"), "");
  EXPECT_TRUE(tls.tls);
  EXPECT_EQ(tls.host, "::1");
  EXPECT_EQ(tls.port, 8883);
  EXPECT_EQ(tls.broker(), "mqtts://[::1]:8883");
}

struct BadSection {
  const char* what;
  std::function<void(Json::Value&, const std::filesystem::path& dir)> change;
  const char* message;
};

void PrintTo(const BadSection& c, std::ostream* os) {
  *os << c.what;
}

class MqttSectionRefused : public ::testing::TestWithParam<BadSection> {};

TEST_P(MqttSectionRefused, NamingTheField) {
  const auto dir = scratch();
  Json::Value s = section();
  GetParam().change(s, dir);
  try {
    parse_mqtt_section(s, dir.string());
    FAIL() << "taken: " << s.toStyledString();
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

const auto set = [](const char* key, Json::Value value) {
  return [key, value](Json::Value& s, const std::filesystem::path&) { s[key] = value; };
};

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttSectionRefused,
    ::testing::Values(
        BadSection{"qos_3", set("qos", 3), "mqtt.qos: must be 0, 1 or 2"},
        BadSection{"raw_without_commands", set("raw_commands", true),
                   "mqtt.raw_commands: needs mqtt.commands true"},
        BadSection{"raw_text", set("raw_commands", "yes"),
                   "mqtt.raw_commands: must be true or false"},
        BadSection{"qos_text", set("qos", "1"), "mqtt.qos: must be 0, 1 or 2"},
        BadSection{"no_broker", [](Json::Value& s, auto&) { s.removeMember("broker"); },
                   "mqtt.broker: missing"},
        BadSection{"other_scheme", set("broker", "tcp://127.0.0.1:1883"),
                   "mqtt.broker: \"tcp://127.0.0.1:1883\" is neither mqtt://HOST:PORT nor"},
        BadSection{"port_zero", set("broker", "mqtt://h:0"), "has no port from 1 to 65535"},
        BadSection{"port_letters", set("broker", "mqtt://h:x1"), "has no port from 1 to 65535"},
        BadSection{"path", set("broker", "mqtt://h:1883/x"), "has a path"},
        BadSection{"account_in_url", set("broker", "mqtt://gw:pw@h:1883"),
                   "mqtt.broker: no account in the address"},
        BadSection{"no_host", set("broker", "mqtt://:1883"), "names no host"},
        BadSection{"password_in_config", set("password", "pw"),
                   "mqtt.password: not taken here; put the password in a file"},
        BadSection{"unknown_member", set("keepalive", 5),
                   "mqtt.keepalive: not a setting this host knows"},
        BadSection{"commands_text", set("commands", "yes"), "mqtt.commands: must be true or false"},
        BadSection{"wildcard_prefix", set("topic_prefix", "kr40/#"),
                   "mqtt.topic_prefix: \"kr40/#\" is not a topic prefix"},
        BadSection{"empty_level", set("topic_prefix", "a//b"), "is not a topic prefix"},
        BadSection{"discovery_wildcard",
                   [](Json::Value& s, auto&) { s["homeassistant"]["discovery_prefix"] = "ha/+"; },
                   "mqtt.homeassistant.discovery_prefix: \"ha/+\" is not a topic prefix"},
        BadSection{"discovery_member",
                   [](Json::Value& s, auto&) { s["homeassistant"]["prefix"] = "ha"; },
                   "mqtt.homeassistant.prefix: not a setting this host knows"},
        BadSection{"discovery_not_object", set("homeassistant", true), "mqtt.homeassistant"},
        BadSection{"trailing_slash", set("topic_prefix", "kr40/"), "is not a topic prefix"},
        BadSection{"system_prefix", set("topic_prefix", "$SYS"), "is not a topic prefix"},
        BadSection{"empty_prefix", set("topic_prefix", ""),
                   "mqtt.topic_prefix: must be a non-empty text"},
        BadSection{"password_without_user",
                   [](Json::Value& s, const std::filesystem::path& dir) {
                     write(dir / "p", "pw\n");
                     s["password_file"] = "p";
                   },
                   "mqtt.password_file: needs mqtt.username"},
        BadSection{"password_file_missing",
                   [](Json::Value& s, auto&) {
                     s["username"] = "gw";
                     s["password_file"] = "absent.pass";
                   },
                   "mqtt.password_file: cannot read "},
        BadSection{"password_file_empty",
                   [](Json::Value& s, const std::filesystem::path& dir) {
                     write(dir / "p", "\n");
                     s["username"] = "gw";
                     s["password_file"] = "p";
                   },
                   "holds no password on its first line"},
        BadSection{"tls_file_on_plain", set("ca_file", "ca.pem"),
                   "mqtt.ca_file: only an mqtts:// broker takes TLS files"},
        BadSection{"ca_file_missing",
                   [](Json::Value& s, auto&) {
                     s["broker"] = "mqtts://h";
                     s["ca_file"] = "absent.pem";
                   },
                   "mqtt.ca_file: cannot read "},
        BadSection{"cert_without_key",
                   [](Json::Value& s, const std::filesystem::path& dir) {
                     write(dir / "c.pem", "x");
                     s["broker"] = "mqtts://h";
                     s["cert_file"] = "c.pem";
                   },
                   "mqtt.key_file: a client certificate needs its key"},
        BadSection{"backlog_zero", set("alarm_backlog", 0),
                   "mqtt.alarm_backlog: must be from 1 to 1000000"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// A long bad value is echoed only in part, never cut inside a character.
TEST(MqttSection, EchoesALongBadPrefixCutToAReadableLength) {
  const auto dir = scratch();
  struct Case {
    std::string prefix;
    std::string shown;
  };
  const Case cases[] = {
      {std::string(70000, 'a') + "/#", "\"" + std::string(80, 'a') + "…\" (70002 bytes)"},
      // 79 bytes, then a three-byte character across the cut.
      {std::string(79, 'b') + "温度/#" + std::string(100, 'c'),
       "\"" + std::string(79, 'b') + "…\" (187 bytes)"},
      {"kr40/#", "\"kr40/#\""},
  };
  for (const Case& c : cases) {
    Json::Value s = section();
    s["topic_prefix"] = c.prefix;
    try {
      parse_mqtt_section(s, dir.string());
      ADD_FAILURE() << "taken";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                "mqtt.topic_prefix: " + c.shown +
                    " is not a topic prefix: levels of UTF-8 text joined by /, none empty, no + "
                    "or #, not starting with $");
    }
  }
}

TEST(MqttSection, APasswordNeverShowsInAMessage) {
  const auto dir = scratch();
  // A password file too long to be one: what it holds stays out of the message.
  write(dir / "p", std::string(70000, 'q'));
  Json::Value s = section();
  s["username"] = "gw";
  s["password_file"] = "p";
  try {
    parse_mqtt_section(s, dir.string());
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr("mqtt.password_file"));
    EXPECT_THAT(e.what(), Not(HasSubstr("qqq")));
  }
}

}  // namespace
