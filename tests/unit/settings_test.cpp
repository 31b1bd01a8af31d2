#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include <json/reader.h>

#include "tests/support/test_host.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

Json::Value parse(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
  return root;
}

struct InitRun {
  int result;
  std::string out;
};

InitRun init(TestKR40& device, const std::string& settings) {
  CaptureStdout();
  const int result = device.InitSetting(parse(settings));
  return {result, GetCapturedStdout()};
}

struct ModeCase {
  const char* settings;
  int b_mode;
  const char* printed;  // the whole output of the call
};

class SchemeSetting : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SchemeSetting, IsReadAsAtoiReadsItsText) {
  const ModeCase& c = GetParam();
  DeviceRig rig(7);
  const InitRun run = init(rig.device, c.settings);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(rig.device.b_mode_, c.b_mode);
  if (c.b_mode == 3) {
    EXPECT_EQ(run.out.rfind(c.printed, 0), 0u) << run.out;
  } else {
    EXPECT_EQ(run.out, c.printed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SchemeSetting,
    ::testing::Values(
        ModeCase{R"({"appSetting": {"b_mode": "3"}})", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        ModeCase{R"({"appSetting": {"b_mode": 3}})", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        ModeCase{R"({"appSetting": {"b_mode": "abc"}})", 0, "InitSetting 7 b_mode_:0\n"},
        ModeCase{R"({"appSetting": {"b_mode": true}})", 0, "InitSetting 7 b_mode_:0\n"},
        ModeCase{R"({"appSetting": {"b_mode": 2.9}})", 2, "InitSetting 7 b_mode_:2\n"},
        ModeCase{R"({"appSetting": {"b_mode": " -2x"}})", -2, "InitSetting 7 b_mode_:-2\n"},
        ModeCase{R"({"appSetting": {"b_mode": "99999999999"}})", 2147483647,
                 "InitSetting 7 b_mode_:2147483647\n"},
        ModeCase{R"({"appSetting": {"b_mode": null}})", 1, ""},
        ModeCase{R"({"appSetting": {}})", 1, ""}, ModeCase{R"({"appSetting": "b_mode"})", 1, ""},
        ModeCase{R"({"appSetting": [2]})", 1, ""}, ModeCase{R"({"b_mode": 2})", 1, ""},
        ModeCase{R"([1, 2])", 1, ""}),
    [](const auto& test) {
      // The document's letters and digits: "appSetting_b_mode_3".
      std::string name;
      for (const char c : std::string(test.param.settings)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
          name += c;
        } else if (!name.empty() && name.back() != '_') {
          name += '_';
        }
      }
      while (!name.empty() && name.back() == '_') name.pop_back();
      return "case" + std::to_string(test.index) + "_" + name;
    });

TEST(Settings, CopyTheDataIdIntoTheRecordLowByteFirst) {
  DeviceRig rig(0x01020304);
  init(rig.device, "{}");
  const std::uint8_t* b = rig.device.bytes();
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[1], 0x03);
  EXPECT_EQ(b[2], 0x02);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(b[4], 0x00);
}

TEST(Settings, LaterSettingsWithoutASchemeKeepIt) {
  DeviceRig rig;
  init(rig.device, R"({"appSetting": {"b_mode": 2}})");
  init(rig.device, R"({"appSetting": {"other": 1}})");
  EXPECT_EQ(rig.device.b_mode_, 2);
}

TEST(Settings, UnconvertibleSchemeIsTheJsonLibrarysError) {
  DeviceRig rig;
  EXPECT_THROW(rig.device.InitSetting(parse(R"({"appSetting": {"b_mode": [3]}})")),
               Json::LogicError);
  EXPECT_THROW(rig.device.InitSetting(parse(R"({"appSetting": {"b_mode": {"x": 3}}})")),
               Json::LogicError);
  EXPECT_EQ(rig.device.b_mode_, 1);
}

TEST(ThresholdSettings, SchemeThreeDescribesEachSignal) {
  DeviceRig rig(7);
  const InitRun run = init(rig.device, R"({
    "appSetting": {"b_mode": 3},
    "thresholdSetting": {
      "k1": {"SignalName": "x", "NMAlarmID": "A", "SignalNumber": "C"},
      "a0": {"NMAlarmID": 5, "ID": "B", "SignalNumber": null},
      "k2": "not an entry"
    }})");
  EXPECT_EQ(run.out,
            "InitSetting 7 b_mode_:3\n"
            "here 1\n"
            "here 2\n"
            "here a0\n"
            "7 SignalNumber is missing\n"
            "mobile:a0:5;B;; level:0 value:0\n"
            "here k1\n"
            "7 ID is missing\n"
            "mobile:k1:A;;C; level:0 value:0\n"
            "here k2\n");
  EXPECT_EQ(rig.device.alarm_info_,
            (std::map<std::string, std::string>{{"a0", "5;B;;"}, {"k1", "A;;C;"}}));
  EXPECT_EQ(rig.device.signal_names_, (std::map<std::string, std::string>{{"k1", "x"}}));
  // The lookups of the printed line leave their entries behind.
  EXPECT_EQ(rig.device.level_table_.count("k1"), 1u);
  EXPECT_EQ(rig.device.value_table_.count("a0"), 1u);
}

TEST(ThresholdSettings, PrintTheHostsLevelAndValue) {
  DeviceRig rig(9);
  rig.device.level_table_["s"] = 4;
  rig.device.value_table_["s"] = 12.3456789f;
  const InitRun run = init(rig.device, R"({"appSetting": {"b_mode": "3"},
                                           "thresholdSetting": {"s": {}}})");
  EXPECT_THAT(run.out, HasSubstr("mobile:s:;;; level:4 value:12.3457\n"));
}

TEST(ThresholdSettings, LaterSettingsOverwriteAndKeep) {
  DeviceRig rig;
  init(rig.device, R"({"appSetting": {"b_mode": 3},
                       "thresholdSetting": {"a": {"ID": "1"}, "b": {"ID": "2"}}})");
  init(rig.device, R"({"thresholdSetting": {"a": {"ID": "9"}}})");
  EXPECT_EQ(rig.device.alarm_info_,
            (std::map<std::string, std::string>{{"a", ";9;;"}, {"b", ";2;;"}}));
}

TEST(ThresholdSettings, IgnoredOutsideSchemeThree) {
  DeviceRig rig(7);
  const InitRun run = init(rig.device, R"({"appSetting": {"b_mode": 2},
                                           "thresholdSetting": {"k1": {"ID": "B"}}})");
  EXPECT_EQ(run.out, "InitSetting 7 b_mode_:2\n");
  EXPECT_TRUE(rig.device.alarm_info_.empty());
}

TEST(ThresholdSettings, OddShapes) {
  DeviceRig rig(7);
  // Not an object: no entries.
  EXPECT_EQ(init(rig.device, R"({"appSetting": {"b_mode": 3}, "thresholdSetting": 5})").out,
            "InitSetting 7 b_mode_:3\nhere 1\nhere 2\n");
  EXPECT_EQ(init(rig.device, R"({"appSetting": {"b_mode": 3}, "thresholdSetting": []})").out,
            "InitSetting 7 b_mode_:3\nhere 1\nhere 2\n");
  EXPECT_EQ(init(rig.device, R"({"appSetting": {"b_mode": 3}, "thresholdSetting": null})").out,
            "InitSetting 7 b_mode_:3\nhere 1\n");
  // An array's first entry is named by its index, which is no key to look it
  // up by: the line before the JSON library's exception names it.
  CaptureStdout();
  EXPECT_THROW(rig.device.InitSetting(
                   parse(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": [{}, {}]})")),
               Json::LogicError);
  EXPECT_EQ(GetCapturedStdout(), "InitSetting 7 b_mode_:3\nhere 1\nhere 2\nhere 0\n");
  // A field that is no text.
  CaptureStdout();
  EXPECT_THROW(rig.device.InitSetting(parse(R"({"thresholdSetting": {"k": {"ID": [1]}}})")),
               Json::LogicError);
  GetCapturedStdout();
  EXPECT_TRUE(rig.device.alarm_info_.empty());
}

}  // namespace
