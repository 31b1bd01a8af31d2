#include <cstdint>
#include <cstring>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/json_text.h"

#include "vornhost/control_command.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The payload read back as the device reads it: 16-bit words in host order.
std::vector<std::uint16_t> words_of(const std::vector<unsigned char>& payload) {
  std::vector<std::uint16_t> words(payload.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) std::memcpy(&words[i], &payload[2 * i], 2);
  return words;
}

struct WordCommand {
  std::vector<std::string> words;
  int code;
  std::vector<std::uint16_t> payload;
};

void PrintTo(const WordCommand& c, std::ostream* os) {
  for (const std::string& word : c.words) *os << word << ' ';
}

class ControlWords : public ::testing::TestWithParam<WordCommand> {};

TEST_P(ControlWords, GiveTheCodeAndPayload) {
  const ControlRequest request = parse_control(GetParam().words);
  EXPECT_EQ(request.code, GetParam().code);
  EXPECT_EQ(request.payload.size(), 2 * GetParam().payload.size());
  EXPECT_THAT(words_of(request.payload), ElementsAreArray(GetParam().payload));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlWords,
    ::testing::Values(WordCommand{{"on"}, 100, {}}, WordCommand{{"off"}, 102, {}},
                      WordCommand{{"temperature", "24"}, 106, {24}},
                      WordCommand{{"humidity", "65535"}, 110, {65535}},
                      WordCommand{{"register", "40", "5"}, 206, {40, 5}},
                      WordCommand{{"registers", "40", "7", "8"}, 210, {40, 7, 8}}));

TEST(ControlSignal, AloneIsTheBareCode) {
  const ControlRequest request = parse_control({"signal", "601500201001"});
  EXPECT_EQ(request.code, 320);
  EXPECT_EQ(std::string(request.payload.begin(), request.payload.end()), "601500201001");
}

TEST(ControlSignal, WithAValueIsAJsonRequest) {
  const ControlRequest request = parse_control({"signal", "150800340010", "45"});
  EXPECT_EQ(request.code, 310);
  const Json::Value text = parse_json(std::string(request.payload.begin(), request.payload.end()));
  EXPECT_EQ(text["signal_id"].asString(), "150800340010");
  EXPECT_EQ(text["SetValue"].asString(), "45");
}

struct BadCommand {
  std::vector<std::string> words;
  const char* message;
};

void PrintTo(const BadCommand& c, std::ostream* os) {
  for (const std::string& word : c.words) *os << word << ' ';
}

class BadControlWords : public ::testing::TestWithParam<BadCommand> {};

TEST_P(BadControlWords, AreRefusedSayingWhy) {
  try {
    parse_control(GetParam().words);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BadControlWords,
    ::testing::Values(
        BadCommand{{}, "no command; one of:\n  on\n  off\n"},
        BadCommand{{"warm"}, "unknown command \"warm\"; one of:"},
        BadCommand{{"temperature"}, "temperature: takes the form temperature C"},
        BadCommand{{"on", "now"}, "on: takes the form on"},
        BadCommand{{"temperature", "65536"},
                   "temperature: \"65536\" is not a whole number from 0 to 65535"},
        BadCommand{{"humidity", "-5"}, "humidity: \"-5\" is not a whole number"},
        BadCommand{{"register", "40", "5x"}, "register: \"5x\" is not a whole number"},
        BadCommand{{"registers", "40"}, "registers: takes the form registers ADDR V1 [V2 ...]"},
        BadCommand{{"signal"}, "signal: takes the form signal CODE or signal CODE VALUE"}));

TEST(ControlWordsBlock, HoldsAtMostOneFrameOfRegisters) {
  std::vector<std::string> words{"registers", "40"};
  words.resize(2 + 123, "1");
  EXPECT_EQ(parse_control(words).payload.size(), 2u * 124);
  words.push_back("1");
  EXPECT_THROW(parse_control(words), std::invalid_argument);
}

}  // namespace
