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

}  // namespace
}  // namespace corvane
