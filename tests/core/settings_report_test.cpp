/*
 * Table test of report_settings, which takes a device's settings document and returns one sentence
 * naming the alarm scheme plus a warning for each member that has no effect. Each row gives a
 * document with the exact scheme text and the exact warnings in order. The rows cover how b_mode
 * is converted, what counts as absent, and members that are misspelt, misplaced or of the wrong
 * type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings_report.h"
#include "tests/support/json_text.h"

namespace {

using ::testing::ElementsAreArray;

// An empty list of warnings is an expectation too: the document must raise none.
struct Reported {
  const char* what;
  const char* settings;
  const char* scheme;
  std::vector<std::string> warnings;
};

// Prints the document itself, so a failing row shows what was given.
void PrintTo(const Reported& c, std::ostream* os) {
  *os << c.settings;
}

class SettingsReportTest : public ::testing::TestWithParam<Reported> {};

TEST_P(SettingsReportTest, NamesTheSchemeAndWhatThePluginDoesNotRead) {
  const SettingsReport report = report_settings(parse_json(GetParam().settings));
  EXPECT_EQ(report.scheme, GetParam().scheme);
  // Order and number must match as well as the words.
  EXPECT_THAT(report.warnings, ElementsAreArray(GetParam().warnings));
}

constexpr const char* kScheme1 = "alarm codes of scheme 1";
// Scheme 3 carries its consequence in the text, since it has no alarm codes.
constexpr const char* kScheme3 =
    "alarm codes of scheme 3 (no codes: its alarm round sends no checks)";
// Ends the warnings about members at the top level; a member inside appSetting names b_mode
// instead.
const std::string kTopReads = "; it reads appSetting and thresholdSetting";

// The mode is read as a whole number: "2" gives 2, 2.9 is cut to 2, and "abc" gives 0, which has
// no scheme of its own and lands in the fallback as 9 does. A missing or null b_mode means scheme
// 1, and so does an appSetting that is not an object. A thresholdSetting is accepted in silence in
// scheme 3 and warned about in scheme 1, where it has no effect.
INSTANTIATE_TEST_SUITE_P(
    Documents, SettingsReportTest,
    ::testing::Values(
        Reported{"empty", "{}", kScheme1, {}},
        Reported{"scheme_1", R"({"appSetting": {"b_mode": 1}})", kScheme1, {}},
        Reported{"scheme_2_as_text",
                 R"({"appSetting": {"b_mode": "2"}})",
                 "alarm codes of scheme 2 (b_mode \"2\", read as 2)",
                 {}},
        Reported{"scheme_2_as_a_fraction",
                 R"({"appSetting": {"b_mode": 2.9}})",
                 "alarm codes of scheme 2 (b_mode 2.9, read as 2)",
                 {}},
        Reported{
            "scheme_3", R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {}})", kScheme3, {}},
        Reported{"fallback",
                 R"({"appSetting": {"b_mode": 9}})",
                 "alarm codes of the fallback scheme (b_mode 9)",
                 {}},
        Reported{"fallback_by_a_word",
                 R"({"appSetting": {"b_mode": "abc"}})",
                 "alarm codes of the fallback scheme (b_mode \"abc\", read as 0)",
                 {}},
        Reported{"null_mode_is_absent", R"({"appSetting": {"b_mode": null}})", kScheme1, {}},
        Reported{"misspelt_app_setting",
                 R"({"appSettings": {"b_mode": 2}})",
                 kScheme1,
                 {"settings member \"appSettings\" is not read by the plug-in" + kTopReads}},
        Reported{"misspelt_mode",
                 R"({"appSetting": {"bmode": 2}})",
                 kScheme1,
                 {"settings member \"appSetting.bmode\" is not read by the plug-in; it reads "
                  "appSetting.b_mode"}},
        Reported{"mode_at_the_top",
                 R"({"b_mode": 2, "extra": 1})",
                 kScheme1,
                 {"settings member \"b_mode\" is not read by the plug-in" + kTopReads,
                  "settings member \"extra\" is not read by the plug-in" + kTopReads}},
        Reported{"app_setting_not_an_object",
                 R"({"appSetting": [2]})",
                 kScheme1,
                 {"settings member \"appSetting\" is not an object; the plug-in does not read it"}},
        Reported{"thresholds_outside_scheme_3",
                 R"({"appSetting": {"b_mode": 1}, "thresholdSetting": {"k": {}}})",
                 kScheme1,
                 {"settings member \"thresholdSetting\" is read only in scheme 3 (b_mode 3)"}},
        Reported{"thresholds_not_an_object",
                 R"({"appSetting": {"b_mode": 3}, "thresholdSetting": 5})",
                 kScheme3,
                 {"settings member \"thresholdSetting\" is not an object; the plug-in takes no "
                  "signals from it"}}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

}  // namespace
