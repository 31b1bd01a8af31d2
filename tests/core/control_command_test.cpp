/*
 * Checks how parse_control turns the words of a command into a code and payload bytes, and what it
 * says when it refuses. Plain commands, signal commands, setpoints and raw register writes each
 * have tests of their own, largely tables whose cases hold the words and either the expected
 * result or the message. words_of and sent_setpoint read a payload back, so that different
 * encodings of one setpoint can be compared in tenths. Setpoints have two limits, the interlock,
 * which force lifts, and the range of the register, which it does not.
 */
#include <cctype>
#include <cstdint>
#include <cstring>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/json_text.h"

#include "core/control_command.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The payload read back as the device reads it: 16-bit words in host order.
std::vector<std::uint16_t> words_of(const std::vector<unsigned char>& payload) {
  // An odd last byte would be dropped here, so callers check the payload's size separately.
  std::vector<std::uint16_t> words(payload.size() / 2);
  // Copied with memcpy because a byte buffer promises no alignment for 16-bit reads.
  for (std::size_t i = 0; i < words.size(); ++i) std::memcpy(&words[i], &payload[2 * i], 2);
  return words;
}

struct WordCommand {
  std::vector<std::string> words;
  int code;
  // In words, not bytes; for the register commands the address comes first and the values follow.
  std::vector<std::uint16_t> payload;
};

void PrintTo(const WordCommand& c, std::ostream* os) {
  for (const std::string& word : c.words) *os << word << ' ';
}

class ControlWords : public ::testing::TestWithParam<WordCommand> {};

TEST_P(ControlWords, GiveTheCodeAndPayload) {
  const ControlRequest request = parse_control(GetParam().words);
  EXPECT_EQ(request.code, GetParam().code);
  // Catches a stray byte that words_of would hide: 5 bytes would read back as 2 correct words.
  EXPECT_EQ(request.payload.size(), 2 * GetParam().payload.size());
  EXPECT_THAT(words_of(request.payload), ElementsAreArray(GetParam().payload));
}

// Builds a legal gtest name: words joined by underscores, every other character than a letter or
// digit replaced. {"temperature", "24"} gives temperature_24. The mapping is not unique, "24.5"
// and "24,5" both end in 24_5, so tables with such cases add the index.
std::string case_name(const std::vector<std::string>& words) {
  std::string name;
  for (const std::string& word : words) {
    name += name.empty() ? "" : "_";
    // The cast matters: isalnum is undefined for negative values, which a plain char may hold for
    // non-ASCII bytes.
    for (char c : word) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  // gtest refuses an empty name, and the case with no words at all would give one.
  return name.empty() ? "nothing" : name;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlWords,
    ::testing::Values(WordCommand{{"on"}, 100, {}}, WordCommand{{"off"}, 102, {}},
                      WordCommand{{"temperature", "24"}, 106, {24}},
                      WordCommand{{"humidity", "100"}, 110, {100}},
                      WordCommand{{"temperature", "0"}, 106, {0}},
                      WordCommand{{"register", "40", "5"}, 206, {40, 5}},
                      WordCommand{{"registers", "40", "7", "8"}, 210, {40, 7, 8}}),
    [](const auto& param_info) { return case_name(param_info.param.words); });

// The payload is the code's characters and nothing after them; the comparison includes the length,
// so a terminating NUL would fail it.
TEST(ControlSignal, AloneIsTheBareCode) {
  const ControlRequest request = parse_control({"signal", "601500201001"});
  EXPECT_EQ(request.code, 320);
  EXPECT_EQ(std::string(request.payload.begin(), request.payload.end()), "601500201001");
}

// A value turns the request into JSON under another code. "045" must arrive as the number 45: JSON
// allows no leading zero, and JsonCpp's comparison also tells a number from the text "45".
TEST(ControlSignal, WithAValueIsAJsonRequest) {
  const ControlRequest request = parse_control({"signal", "150800340010", "045"});
  EXPECT_EQ(request.code, 310);
  const Json::Value text = parse_json(std::string(request.payload.begin(), request.payload.end()));
  EXPECT_EQ(text["signal_id"].asString(), "150800340010");
  EXPECT_EQ(text["SetValue"], Json::Value(45));
}

struct BadCommand {
  std::vector<std::string> words;
  // Only a part of the message, so the full list of commands need not be repeated in each case.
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

// The same signal code that is accepted alone in ControlSignal is refused here once a value
// follows, because it names no setpoint. 65536 is the first number that no longer fits a 16-bit
// register.
INSTANTIATE_TEST_SUITE_P(
    Commands, BadControlWords,
    ::testing::Values(
        BadCommand{{}, "no command; one of:\n  on\n  off\n"},
        BadCommand{{"warm"}, "unknown command \"warm\"; one of:"},
        BadCommand{{"temperature"}, "temperature: takes the form temperature C"},
        BadCommand{{"on", "now"}, "on: takes the form on"},
        BadCommand{{"register", "40", "65536"},
                   "register: \"65536\" is not a whole number from 0 to 65535; nothing was sent"},
        BadCommand{{"register", "40", "5x"}, "register: \"5x\" is not a whole number"},
        BadCommand{{"registers", "40"}, "registers: takes the form registers ADDR V1 [V2 ...]"},
        BadCommand{{"signal"}, "signal: takes the form signal CODE or signal CODE VALUE"},
        BadCommand{{"signal", "601500201001", "1"},
                   "signal 601500201001: names no setpoint; the setpoints' codes are 6016A2101001 "
                   "or 150800310010 (temperature), 150800340010 (humidity); nothing was sent"}),
    [](const auto& param_info) { return case_name(param_info.param.words); });

// The interlock, for the word form and the signal form alike: what is sent,
// or the message when nothing is.
struct SetpointCase {
  std::vector<std::string> words;
  bool force;
  // Tenths make the encodings comparable: 24 degrees counts as 240 and 24.5 as 245.
  int sent;             // the tenths sent, when no message
  const char* message;  // the whole message, when refused
};

void PrintTo(const SetpointCase& c, std::ostream* os) {
  // The quotes keep the empty word and the one with a leading space visible in a failure.
  for (const std::string& word : c.words) *os << '"' << word << "\" ";
  if (c.force) *os << "--force";
}

class Interlock : public ::testing::TestWithParam<SetpointCase> {};

// Whole units go by the setpoint's own command; a value with a tenth is
// written to the setpoint's register (8 for temperature, 11 for humidity).
int sent_setpoint(const ControlRequest& request) {
  // The signal form carries whole units in JSON, so SetValue 26 counts as 260 tenths.
  if (request.code == 310) {
    return 10 * parse_json(std::string(request.payload.begin(), request.payload.end()))["SetValue"]
                    .asInt();
  }
  // A raw register write holds address and value, two words, and the value is already in tenths:
  // 26.5 is sent as 265 and must not be multiplied again.
  if (request.code == 206) {
    EXPECT_EQ(request.payload.size(), 4u);
    const int address = words_of(request.payload).at(0);
    EXPECT_TRUE(address == 8 || address == 11) << address;
    return words_of(request.payload).at(1);
  }
  // What is left is the word form with a single word in whole units.
  EXPECT_EQ(request.payload.size(), 2u);
  return 10 * words_of(request.payload).at(0);
}

TEST_P(Interlock, SendsOnlyNumbersWithAtMostOneDecimalInRange) {
  const SetpointCase& c = GetParam();
  try {
    const ControlRequest request = parse_control(c.words, c.force);
    // Reached when nothing was thrown; for a case that should be refused, it reports the value
    // that would have gone out.
    EXPECT_EQ(c.message, nullptr) << "sent " << sent_setpoint(request);
    EXPECT_EQ(sent_setpoint(request), c.sent);
  } catch (const std::invalid_argument& e) {
    // ASSERT stops here when no refusal was expected, since building a std::string from a null
    // pointer below would be undefined.
    ASSERT_NE(c.message, nullptr) << e.what();
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

const std::string kOutsideTemperature =
    " °C is outside the interlock of 0 to 50 °C; nothing was sent (--force sends up to what the "
    "unit's register holds)";
const std::string kOutsideHumidity =
    " % is outside the interlock of 0 to 100 %; nothing was sent (--force sends up to what the "
    "unit's register holds)";

std::vector<SetpointCase> interlock_cases() {
  // Static because the cases keep bare pointers into these texts after the function has returned.
  // The cases refer to them by position, so a new message belongs at the end.
  static const std::string messages[] = {
      "temperature: 51" + kOutsideTemperature,
      "temperature: 100" + kOutsideTemperature,
      "temperature: -1" + kOutsideTemperature,
      "temperature: 6553.6 °C is more than the unit's setpoint register can hold (0 to 6553.5 °C, "
      "as it holds tenths); nothing was sent",
      "temperature: 99999999999999999999999 °C is more than the unit's setpoint register can hold "
      "(0 to 6553.5 °C, as it holds tenths); nothing was sent",
      "humidity: 101" + kOutsideHumidity,
      "temperature: 60" + kOutsideTemperature,
      "humidity: 101" + kOutsideHumidity,
      "humidity: 6554 % is more than the unit's setpoint register can hold (0 to 6553.5 %, as it "
      "holds tenths); nothing was sent",
      "temperature: 50.1" + kOutsideTemperature,
      "temperature: -0.1" + kOutsideTemperature,
      "humidity: 100.1" + kOutsideHumidity,
      "temperature: -1 °C is less than 0 °C, the least the unit's setpoint register can hold (0 "
      "to 6553.5 °C, as it holds tenths); nothing was sent",
      "temperature: -99999999999999999999999 °C is less than 0 °C, the least the unit's setpoint "
      "register can hold (0 to 6553.5 °C, as it holds tenths); nothing was sent",
  };
  // Without force the interlock decides, and its bounds are inside it: 50 passes, 50.1 does not.
  // With force the register decides: 6553.5 is 65535 tenths, the most 16 bits hold, and 6553.6
  // would be 65536. The 23-digit numbers must be refused for their range, not wrap around to
  // something that fits. "-0" and "-0.0" count as 0, while -0.1 is below the range.
  std::vector<SetpointCase> cases = {
      {{"temperature", "50"}, false, 500, nullptr},
      {{"temperature", "24.5"}, false, 245, nullptr},
      {{"temperature", "0.1"}, false, 1, nullptr},
      {{"temperature", "+24"}, false, 240, nullptr},
      {{"temperature", "-0"}, false, 0, nullptr},
      {{"temperature", "-0.0"}, false, 0, nullptr},
      {{"temperature", "024.0"}, false, 240, nullptr},
      {{"temperature", "51"}, false, 0, messages[0].c_str()},
      {{"temperature", "100"}, false, 0, messages[1].c_str()},
      {{"temperature", "-1"}, false, 0, messages[2].c_str()},
      {{"temperature", "50.1"}, false, 0, messages[9].c_str()},
      {{"temperature", "-0.1"}, false, 0, messages[10].c_str()},
      {{"temperature", "100"}, true, 1000, nullptr},
      {{"temperature", "6553.5"}, true, 65535, nullptr},
      {{"temperature", "6553.6"}, true, 0, messages[3].c_str()},
      {{"temperature", "99999999999999999999999"}, true, 0, messages[4].c_str()},
      {{"humidity", "100"}, false, 1000, nullptr},
      {{"humidity", "45.5"}, false, 455, nullptr},
      {{"humidity", "101"}, false, 0, messages[5].c_str()},
      {{"humidity", "100.1"}, false, 0, messages[11].c_str()},
      {{"signal", "6016A2101001", "26"}, false, 260, nullptr},
      {{"signal", "6016A2101001", "26.5"}, false, 265, nullptr},
      {{"signal", "150800310010", "60"}, false, 0, messages[6].c_str()},
      {{"signal", "150800310010", "60"}, true, 600, nullptr},
      {{"signal", "150800340010", "101"}, false, 0, messages[7].c_str()},
      {{"signal", "150800340010", "6554"}, true, 0, messages[8].c_str()},
      {{"temperature", "-1"}, true, 0, messages[12].c_str()},
      {{"temperature", "-99999999999999999999999"}, true, 0, messages[13].c_str()},
  };
  // Texts that are no number with at most one decimal, in either form, with
  // and without --force: the device would read them as atoi does, 0 or
  // another number than meant.
  static std::vector<std::string> refused;
  // The cases point into these strings, so the vector must not reallocate while it grows. 13
  // texts, with and without force, in two forms make 52 messages; more than 16 texts would need
  // more room.
  refused.reserve(64);
  for (const char* text :
       {"abc", "", "NaN", "1e308", "24.55", "24.", ".5", "+", "-", "+-1", " 24", "0x10", "24,5"}) {
    for (const bool force : {false, true}) {
      // The range quoted in the message follows force: the interlock's bound without it, the
      // register's with it.
      const std::string temperature_range = force ? "6553.5" : "50";
      const std::string humidity_range = force ? "6553.5" : "100";
      refused.push_back("temperature: \"" + std::string(text) +
                        "\" is not a number with at most one decimal (degrees Celsius, 0 to " +
                        temperature_range + " °C); nothing was sent");
      cases.push_back({{"temperature", text}, force, 0, refused.back().c_str()});
      refused.push_back("humidity: \"" + std::string(text) +
                        "\" is not a number with at most one decimal (percent, 0 to " +
                        humidity_range + " %); nothing was sent");
      // Temperature goes through the word form and humidity through the signal form, so that both
      // are shown to reject the same texts.
      cases.push_back({{"signal", "150800340010", text}, force, 0, refused.back().c_str()});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Setpoints, Interlock, ::testing::ValuesIn(interlock_cases()),
                         [](const auto& param_info) {
                           // The index keeps names unique: "+" and "-" both turn into an
                           // underscore, and the same words occur with and without force.
                           return "case" + std::to_string(param_info.index) + "_" +
                                  case_name(param_info.param.words) +
                                  (param_info.param.force ? "_forced" : "");
                         });

// A write as it is that reaches register 8 (temperature) or 11 (humidity)
// keeps to the setpoint's interlock in the register's tenths, unless forced;
// registers beside them are written as asked.
struct RawWrite {
  std::vector<std::string> words;
  bool force;
  const char* refusal;  // empty: sent
};

void PrintTo(const RawWrite& c, std::ostream* os) {
  for (const std::string& word : c.words) *os << word << ' ';
  if (c.force) *os << "--force";
}

class RawSetpointWrite : public ::testing::TestWithParam<RawWrite> {};

TEST_P(RawSetpointWrite, KeepsToTheInterlockUnlessForced) {
  const RawWrite& c = GetParam();
  if (std::string(c.refusal).empty()) {
    const ControlRequest request = parse_control(c.words, c.force);
    // The payload has one 16-bit word for each word after the command's name, the address
    // included.
    EXPECT_EQ(request.payload.size(), 2 * (c.words.size() - 1));
    return;
  }
  try {
    parse_control(c.words, c.force);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.refusal));
    EXPECT_THAT(e.what(), HasSubstr("nothing was sent"));
  }
}

// In a block, the value's place decides which register it reaches. Starting at 7, the values
// 65535, 250, 65535 go to registers 7, 8 and 9, and only the 250 is held to the interlock.
// Starting at 6, the sixth value lands on register 11, where 2000 is more than 1000 tenths. The
// block at 0 ends at register 1 and touches neither setpoint.
INSTANTIATE_TEST_SUITE_P(
    Registers, RawSetpointWrite,
    ::testing::Values(
        RawWrite{{"register", "8", "240"}, false, ""},
        RawWrite{{"register", "8", "500"}, false, ""}, RawWrite{{"register", "8", "0"}, false, ""},
        RawWrite{{"register", "8", "501"},
                 false,
                 "register: 501 for register 8 (the temperature setpoint, in tenths of °C) is "
                 "outside the interlock of 0 to 500"},
        RawWrite{{"register", "8", "65535"}, false, "outside the interlock of 0 to 500"},
        RawWrite{{"register", "8", "65535"}, true, ""},
        RawWrite{{"register", "11", "1000"}, false, ""},
        RawWrite{{"register", "11", "1001"},
                 false,
                 "1001 for register 11 (the humidity setpoint, in tenths of %)"},
        RawWrite{{"register", "9", "65535"}, false, ""},
        RawWrite{{"register", "12", "65535"}, false, ""},
        RawWrite{{"registers", "7", "65535", "250", "65535"}, false, ""},
        RawWrite{{"registers", "7", "1", "9999"}, false, "9999 for register 8"},
        RawWrite{
            {"registers", "6", "1", "2", "3", "4", "5", "2000"}, false, "2000 for register 11"},
        RawWrite{{"registers", "6", "1", "2", "3", "4", "5", "2000"}, true, ""},
        RawWrite{{"registers", "0", "1", "2"}, false, ""}),
    [](const auto& param_info) {
      return "case" + std::to_string(param_info.index) + "_" + case_name(param_info.param.words) +
             (param_info.param.force ? "_forced" : "");
    });

// 123 registers is the most a single Modbus write of multiple registers can carry. The payload
// then has 124 words, the address and 123 values, and one more value must be refused. Starting at
// 40 keeps the block clear of the setpoint registers, so the interlock cannot be the cause.
TEST(ControlWordsBlock, HoldsAtMostOneFrameOfRegisters) {
  std::vector<std::string> words{"registers", "40"};
  words.resize(2 + 123, "1");
  EXPECT_EQ(parse_control(words).payload.size(), 2u * 124);
  words.push_back("1");
  EXPECT_THROW(parse_control(words), std::invalid_argument);
}

}  // namespace
