// Splitting and trimming at Unicode white space: the White_Space characters (ASCII, Latin-1,
// the general punctuation spaces and separators, the ideographic space) and nothing else, and a
// byte that starts no valid UTF-8 sequence is a character of its field, never a separator.
#include "primitives/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

struct WhiteSpaceCase {
  const char* label;
  std::string text;
  std::vector<std::string> fields;  // what splitAtWhiteSpace gives
  std::string trimmed;              // what trimWhiteSpace gives
};

void PrintTo(const WhiteSpaceCase& c, std::ostream* out) { *out << c.label; }

class WhiteSpace : public testing::TestWithParam<WhiteSpaceCase> {};

TEST_P(WhiteSpace, SplitsAndTrimsAtWhiteSpaceOnly) {
  const WhiteSpaceCase& c = GetParam();
  EXPECT_EQ(splitAtWhiteSpace(c.text), c.fields);
  EXPECT_EQ(trimWhiteSpace(c.text), c.trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WhiteSpace,
    testing::Values(
        WhiteSpaceCase{"empty", "", {}, ""},
        WhiteSpaceCase{"only_white_space", " \t\n\v\f\r\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", {}, ""},
        WhiteSpaceCase{"ascii_runs", "  arm64 \t x86_64\n\n", {"arm64", "x86_64"}, "arm64 \t x86_64"},
        WhiteSpaceCase{"unicode_separators", "a\u00A0b\u2028c\u3000d\u0085e", {"a", "b", "c", "d", "e"},
                       "a\u00A0b\u2028c\u3000d\u0085e"},
        // Zero-width and byte-order marks look blank but are not white space.
        WhiteSpaceCase{"not_white_space", "\u200Ba\uFEFF b\u180E", {"\u200Ba\uFEFF", "b\u180E"}, "\u200Ba\uFEFF b\u180E"},
        WhiteSpaceCase{"non_ascii_fields", " 字幕 版本 ", {"字幕", "版本"}, "字幕 版本"},
        // A lone continuation byte, a cut sequence and an overlong space are no separators.
        WhiteSpaceCase{"bytes_not_utf8", "a\xA0 b\xE3\x80 \xC0\xA0", {"a\xA0", "b\xE3\x80", "\xC0\xA0"},
                       "a\xA0 b\xE3\x80 \xC0\xA0"},
        WhiteSpaceCase{"cut_space_at_the_end", "x \xE3\x80", {"x", "\xE3\x80"}, "x \xE3\x80"}),
    [](const testing::TestParamInfo<WhiteSpaceCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane
