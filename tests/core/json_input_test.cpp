// The one strict reader of outside JSON: every text it refuses gets its
// reason and place; none throws.
#include "common/json_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

// One text with the exact reason expected for it. The text is a std::string because some cases
// carry a NUL byte in the middle, where a C string would end.
struct Refused {
  const char* what;
  std::string text;
  const char* reason;  // the whole reason
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.what;
}

class StrictJsonRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(StrictJsonRefuses, WithItsReasonAndPlace) {
  // Declared outside the macro, since ASSERT_NO_THROW runs its statement in a block of its own and
  // the result is needed after it.
  StrictJson read;
  ASSERT_NO_THROW(read = read_strict_json(GetParam().text, JsonLimits{64, 3}));
  EXPECT_EQ(read.error, GetParam().reason);
  // A refused text must leave the value null, so that no half-read document comes back beside the
  // reason.
  EXPECT_TRUE(read.value.isNull());
}

// The sixty brackets stay under the 64 bytes, so the depth check answers, at the fourth bracket.
// Texts with a raw NUL are built with an explicit length, 8 + 1 + 7 = 16 for the first, or they
// would end at the NUL. The place depends on the kind of fault: a raw NUL is reported at its own
// column 4, an escaped one at column 2 where its text begins, and one in a key at column 13, where
// the value under that key begins.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrictJsonRefuses,
    ::testing::Values(
        Refused{"too_long", "[" + std::string(70, ' ') + "]", "longer than 64 bytes"},
        Refused{"too_deep", "[[[[1]]]]",
                "line 1, column 4: nested too deeply (more than 3 levels)"},
        Refused{"thousand_brackets", std::string(60, '['),
                "line 1, column 4: nested too deeply (more than 3 levels)"},
        Refused{"line_comment_first", "// x\n{}",
                "line 1, column 1: a comment, which JSON does "
                "not have"},
        Refused{"comment_before_a_name", "{\"a\": 1, // here\n \"b\": 2}",
                "line 1, column 10: a comment, which JSON does not have"},
        Refused{"block_comment_between_members", "{\"a\": 1 /* c */, \"b\": 2}",
                "line 1, column 9: a comment, which JSON does not have"},
        Refused{"comment_after_the_value", "{}\n/* end */",
                "line 2, column 1: a comment, which JSON does not have"},
        Refused{"nul_then_garbage", std::string("{\"a\": 1}\0garbage", 16),
                "line 1, column 9: a NUL byte, which JSON text never holds"},
        Refused{"nul_in_a_text", std::string("[\"a\0b\"]", 7),
                "line 1, column 4: a NUL byte, which JSON text never holds"},
        Refused{"escaped_nul", "[\"a\\u0000b\"]",
                "line 1, column 2: a text holds a NUL character (\\u0000)"},
        Refused{"escaped_nul_in_a_key", "{\"a\\u0000\": 1}",
                "line 1, column 13: a key holds a NUL character (\\u0000)"},
        Refused{"stray_byte", "[\"caf\xE9\"]", "line 1, column 6: not UTF-8 (byte 0xE9)"},
        Refused{"overlong_slash", "[\"\xC0\xAF\"]", "line 1, column 3: not UTF-8 (byte 0xC0)"},
        Refused{"raw_surrogate", "[\"\xED\xA0\x80\"]", "line 1, column 3: not UTF-8 (byte 0xED)"},
        Refused{"cut_sequence", "[\"\xE6\x97\"]", "line 1, column 3: not UTF-8 (byte 0xE6)"},
        Refused{"lone_low_surrogate_escape", "[\"\\udc00\"]",
                "line 1, column 2: a text is not UTF-8 (a lone surrogate escape)"},
        Refused{"after_the_value", "{} x",
                "line 1, column 4: Extra non-whitespace after JSON value"},
        Refused{"trailing_comma", "[1,]",
                "line 1, column 4: Syntax error: value, object or array expected"},
        Refused{"duplicate_key", "{\"a\": 1, \"a\": 2}", "line 1, column 10: Duplicate key: 'a'"},
        Refused{"empty", "", "line 1, column 1: Syntax error: value, object or array expected"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(StrictJson, TakesWhatIsValidUpToItsLimits) {
  // The member "a" uses up the depth of 3: the object, the outer array and the inner array.
  const JsonLimits limits{256, 3};
  // Exactly at the depth limit, slashes and brackets inside texts, and UTF-8
  // of two, three and four bytes, raw and escaped.
  const StrictJson read = read_strict_json(
      R"({"a": [[1]], "u": "http://x/[{", "t": "°火😀", "e": "\ud83d\ude00"})", limits);
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.value["a"][0][0].asInt(), 1);
  EXPECT_EQ(read.value["u"].asString(), "http://x/[{");
  EXPECT_EQ(read.value["t"].asString(), "°火😀");
  EXPECT_EQ(read.value["e"].asString(), "😀");
  // An escaped quote does not end the text early.
  EXPECT_EQ(read_strict_json(R"(["a\"//b"])", limits).value[0].asString(), "a\"//b");
}

TEST(JsonInputFile, NamesTheSourceBeforeTheReason) {
  try {
    parse_json_input("{\"a\": 1} // note", "configuration: site.json");
    // Reached when nothing was thrown; without it a text taken by mistake would let the test pass.
    ADD_FAILURE() << "accepted";
  } catch (const JsonInputError& e) {
    // Eight characters of object and one space come before the comment, hence column 10.
    EXPECT_THAT(e.what(), HasSubstr("configuration: site.json: line 1, column 10: a comment"));
  }
}

}  // namespace
