#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Each row is one sequence on its own: the character it spells, or none when it spells none.
TEST(UTF8, OneCharacterStrictly) {
  struct Row {
    std::string bytes;
    std::optional<char32_t> code;
  };
  const Row rows[] = {
      {"A", U'A'},
      {"\x7F", U'\x7F'},
      {"\xC2\x80", U'\x80'},
      {"\xC2\xA0", U'\xA0'},
      {"\xE5\xAD\x97", U'字'},
      {"\xE3\x80\x80", U'\x3000'},
      {"\xEF\xBF\xBF", U'\xFFFF'},
      {"\xF0\x90\x80\x80", U'\x10000'},
      {"\xF4\x8F\xBF\xBF", U'\x10FFFF'},
      {"\x80", std::nullopt},              // a continuation byte without a lead
      {"\xC0\xA0", std::nullopt},          // overlong space
      {"\xC1\xBF", std::nullopt},          // overlong
      {"\xE0\x80\xA0", std::nullopt},      // overlong space in three bytes
      {"\xE0\x9F\xBF", std::nullopt},      // overlong
      {"\xF0\x8F\xBF\xBF", std::nullopt},  // overlong
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xED\xBF\xBF", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt},
      {"\xF8\x88\x80\x80\x80", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xE5\xAD", std::nullopt},          // cut short
      {"\xE5\x41\x97", std::nullopt},      // a plain byte where a continuation belongs
  };
  for (const Row& row : rows) {
    const std::optional<UTF8Character> character = utf8CharacterAt(row.bytes, 0);
    ASSERT_EQ(character.has_value(), row.code.has_value()) << testing::PrintToString(row.bytes);
    if (character) {
      EXPECT_EQ(character->code, *row.code) << testing::PrintToString(row.bytes);
      EXPECT_EQ(character->length, row.bytes.size()) << testing::PrintToString(row.bytes);
    }
    EXPECT_EQ(isValidUTF8(row.bytes), row.code.has_value()) << testing::PrintToString(row.bytes);
  }
}

TEST(UTF8, TextIsValidOnlyWhenEveryCharacterIs) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("Corvane字幕便携版 21.6.app"));
  EXPECT_TRUE(isValidUTF8(std::string("a\0b", 3)));
  EXPECT_FALSE(isValidUTF8("字幕\xFF.app"));
  EXPECT_FALSE(isValidUTF8("字\xE5\xAD"));  // the last character cut short
  // Reading goes on after a character, never from inside one.
  EXPECT_EQ(utf8CharacterAt("a字", 1)->length, 3u);
  EXPECT_FALSE(utf8CharacterAt("a字", 2).has_value());
}

// What the program shows and logs of a name: text stays as it is; what could break the line,
// change how the rest reads or hide a byte is one escape, and every escape spells back the bytes.
TEST(UTF8, ShownNameEscapesWhatCouldForgeOrHide) {
  struct Row {
    std::string name;
    std::string shown;
  };
  const Row rows[] = {
      {"", ""},
      {"/h/Applications/Corvane字幕便携版 21.6.app", "/h/Applications/Corvane字幕便携版 21.6.app"},
      {"a'b\"c$d`e%f", "a'b\"c$d`e%f"},
      {"\xC2\xA0\xE3\x80\x80\xF0\x9F\x8E\xB5", "\xC2\xA0\xE3\x80\x80\xF0\x9F\x8E\xB5"},  // spaces and an emoji stay
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"a\tb", "a\\tb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"a\x7f", "a\\x7f"},
      {"\\", "\\\\"},
      {"a\\nb", "a\\\\nb"},  // a backslash of its own and an n: not a line break
      {"\xC2\x80\xC2\x85\xC2\x9F", "\\u0080\\u0085\\u009f"},  // C1, the next line character among them
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},        // the line and paragraph separators
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200e\\u200f\\u061c"},
      {"\xE2\x80\x8D\xE2\x81\xA5", "\xE2\x80\x8D\xE2\x81\xA5"},  // the neighbours of the bidirectional controls stay
      {"x\xFFy", "x\\xffy"},
      {"\xC0\xAE", "\\xc0\\xae"},               // an overlong "."
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},      // a surrogate
      {"字\xE5\xAD", "字\\xe5\\xad"},            // the last character cut short
      {"\xE5\xAD" "字", "\\xe5\\xad字"},         // reading goes on at the next byte that starts one
  };
  for (const Row& row : rows) EXPECT_EQ(shownName(row.name), row.shown) << testing::PrintToString(row.name);
}

}  // namespace
}  // namespace corvane
