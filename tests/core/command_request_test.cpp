// Command requests as MQTT and the page send them: the command line's words,
// or what is wrong, whatever the text.
#include "core/command_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control_command.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// MQTT's rules with raw writes let in.
const RequestRules kRaw{"mqtt", true, true};

struct Request {
  const char* what;
  const char* payload;
  std::vector<std::string> words;  // empty: refused
  const char* error;
};

void PrintTo(const Request& c, std::ostream* os) {
  *os << c.what;
}

class CommandRequests : public ::testing::TestWithParam<Request> {};

TEST_P(CommandRequests, BecomeTheCommandLinesWordsOrSayWhatIsWrong) {
  const CommandRequest request = parse_command_request(GetParam().payload, kRaw);
  if (GetParam().words.empty()) {
    EXPECT_THAT(request.error, HasSubstr(GetParam().error));
    EXPECT_TRUE(request.words.empty());
    return;
  }
  EXPECT_EQ(request.error, "");
  EXPECT_THAT(request.words, ElementsAreArray(GetParam().words));
  // What the command line takes, the host's checked builder takes too.
  EXPECT_NO_THROW(parse_control(request.words));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandRequests,
    ::testing::Values(
        Request{"on", R"({"id":"1","command":"on"})", {"on"}, ""},
        Request{"off", R"({"id":2,"command":"off"})", {"off"}, ""},
        Request{"temperature",
                R"({"id":"t","command":"temperature","value":24})",
                {"temperature", "24"},
                ""},
        Request{"whole_as_decimal",
                R"({"id":"t","command":"humidity","value":45.0})",
                {"humidity", "45"},
                ""},
        Request{"register",
                R"({"id":"r","command":"register","address":40,"value":5})",
                {"register", "40", "5"},
                ""},
        Request{"registers",
                R"({"id":"r","command":"registers","address":40,"values":[1,2,3]})",
                {"registers", "40", "1", "2", "3"},
                ""},
        Request{"signal_switch",
                R"({"id":"s","command":"signal","code":"601500201001"})",
                {"signal", "601500201001"},
                ""},
        Request{"signal_setpoint",
                R"({"id":"s","command":"signal","code":"150800310010","value":24})",
                {"signal", "150800310010", "24"},
                ""},
        Request{"not_json", R"({"id":"1","command":)", {}, "not JSON: "},
        Request{"trailing_comma", R"({"id":"1","command":"on",})", {}, "not JSON: "},
        Request{"duplicate_key", R"({"id":"1","command":"on","command":"off"})", {}, "not JSON: "},
        Request{"not_an_object", R"(["on"])", {}, "must be a JSON object"},
        Request{"no_id", R"({"command":"on"})", {}, "id: missing"},
        Request{"id_object", R"({"id":{},"command":"on"})", {}, "id: must be a text or a number"},
        Request{"no_command", R"({"id":"1"})", {}, "command: missing; one of \"on\", \"off\""},
        Request{"unknown_command",
                R"({"id":"1","command":"reboot"})",
                {},
                "command: \"reboot\" is not one of"},
        Request{"value_for_on",
                R"({"id":"1","command":"on","value":1})",
                {},
                "\"value\": not taken by \"on\""},
        Request{"stray_member",
                R"({"id":"1","command":"temperature","value":24,"force":true})",
                {},
                "\"force\": not taken by \"temperature\""},
        Request{"value_missing",
                R"({"id":"1","command":"temperature"})",
                {},
                "value: missing for \"temperature\""},
        Request{"temperature_tenth",
                R"({"id":"1","command":"temperature","value":24.5})",
                {"temperature", "24.5"},
                ""},
        Request{"signal_setpoint_tenth",
                R"({"id":"s","command":"signal","code":"150800310010","value":24.5})",
                {"signal", "150800310010", "24.5"},
                ""},
        Request{"register_fraction",
                R"({"id":"1","command":"register","address":8,"value":24.5})",
                {},
                "value: must be a whole number"},
        Request{"value_text",
                R"({"id":"1","command":"temperature","value":"24"})",
                {},
                "value: must be a number"},
        Request{"value_bool",
                R"({"id":"1","command":"humidity","value":true})",
                {},
                "value: must be a number"},
        Request{"values_empty",
                R"({"id":"1","command":"registers","address":40,"values":[]})",
                {},
                "values: must be a list of at least one number"},
        Request{"values_fraction",
                R"({"id":"1","command":"registers","address":40,"values":[1,2.5]})",
                {},
                "values[1]: must be a whole number"},
        Request{"code_number",
                R"({"id":"1","command":"signal","code":601500201001})",
                {},
                "code: must be a non-empty text"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(CommandRequests, TheIdComesBackEvenWhenTheRestIsWrong) {
  EXPECT_EQ(parse_command_request(R"({"id":"abc","command":"reboot"})", kRaw).id.asString(), "abc");
  EXPECT_EQ(parse_command_request(R"({"id":17,"command":"on"})", kRaw).id.asInt(), 17);
  EXPECT_TRUE(parse_command_request("{", kRaw).id.isNull());
}

TEST(CommandRequests, AnOversizedRequestIsNotParsed) {
  const std::string huge = R"({"id":"1","command":"on","x":")" + std::string(20000, 'a') + "\"}";
  EXPECT_THAT(parse_command_request(huge, kRaw).error, HasSubstr("longer than"));
}

// Who may send what: the named commands always, the raw writes only with the
// sink's raw_commands; the page's requests carry no id.
struct Ruled {
  const char* what;
  RequestRules rules;
  const char* payload;
  const char* error;  // empty: taken
};

void PrintTo(const Ruled& c, std::ostream* os) {
  *os << c.what;
}

class RequestsUnderRules : public ::testing::TestWithParam<Ruled> {};

TEST_P(RequestsUnderRules, TakeOnlyWhatTheSectionAllows) {
  const CommandRequest request = parse_command_request(GetParam().payload, GetParam().rules);
  if (std::string(GetParam().error).empty()) {
    EXPECT_EQ(request.error, "");
    EXPECT_FALSE(request.words.empty());
  } else {
    EXPECT_THAT(request.error, HasSubstr(GetParam().error));
    EXPECT_TRUE(request.words.empty());
  }
}

const RequestRules kMqtt{"mqtt", true, false};
const RequestRules kPage{"http", false, false};
const RequestRules kRawPage{"http", false, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestsUnderRules,
    ::testing::Values(
        Ruled{"mqtt_on", kMqtt, R"({"id":1,"command":"on"})", ""},
        Ruled{"mqtt_temperature", kMqtt, R"({"id":1,"command":"temperature","value":24})", ""},
        Ruled{"mqtt_signal_setpoint", kMqtt,
              R"({"id":1,"command":"signal","code":"150800310010","value":24})", ""},
        Ruled{"mqtt_register", kMqtt, R"({"id":1,"command":"register","address":8,"value":65535})",
              "command: \"register\" writes registers as they are, which this site takes only "
              "with mqtt.raw_commands true; nothing was sent"},
        Ruled{"mqtt_registers", kMqtt,
              R"({"id":1,"command":"registers","address":8,"values":[65535]})",
              "with mqtt.raw_commands true"},
        Ruled{"mqtt_list_without_raw", kMqtt, R"({"id":1})",
              "one of \"on\", \"off\", \"temperature\", \"humidity\", \"signal\""},
        Ruled{"page_humidity", kPage, R"({"command":"humidity","value":45})", ""},
        Ruled{"page_register", kPage, R"({"command":"register","address":40,"value":5})",
              "with http.raw_commands true"},
        Ruled{"page_raw_register", kRawPage, R"({"command":"register","address":40,"value":5})",
              ""},
        Ruled{"page_id", kPage, R"({"id":1,"command":"on"})", "\"id\": not taken by \"on\""}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// Hostile texts get a reason, never an exception, whatever the rules.
struct Hostile {
  const char* what;
  std::string payload;
  const char* error;
};

void PrintTo(const Hostile& c, std::ostream* os) {
  *os << c.what;
}

class HostileRequests : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileRequests, AreRefusedWithAReason) {
  for (const RequestRules& rules : {kRaw, kPage}) {
    CommandRequest request;
    ASSERT_NO_THROW(request = parse_command_request(GetParam().payload, rules));
    EXPECT_THAT(request.error, HasSubstr(GetParam().error));
    EXPECT_TRUE(request.words.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileRequests,
    ::testing::Values(
        Hostile{"thousand_brackets", std::string(1000, '['),
                "not JSON: line 1, column 5: nested too deeply (more than 4 levels)"},
        Hostile{"deep_object", R"({"command":"on","x":[[[{"y":1}]]]})", "nested too deeply"},
        Hostile{"comment", "{\"command\":\"on\" /* now */}", "a comment"},
        Hostile{"nul_then_garbage", std::string("{\"command\":\"on\"}\0garbage", 24), "a NUL byte"},
        Hostile{"invalid_utf8", "{\"command\":\"o\xFFn\"}", "not UTF-8 (byte 0xFF)"},
        Hostile{"after_the_value", "{\"command\":\"on\"} {}", "Extra non-whitespace"},
        Hostile{"empty", "", "not JSON"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

}  // namespace
