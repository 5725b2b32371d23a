// Text as the records and the tools' output carry it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane {

// One character of UTF-8 text: its code point and how many bytes spell it.
struct UTF8Character {
  char32_t code;
  std::size_t length;
};

// The character that starts at byte `pos` of `text` when the bytes there spell one strictly
// (the shortest form, not a surrogate, at most U+10FFFF), else nothing. `pos` < text.size().
std::optional<UTF8Character> utf8CharacterAt(std::string_view text, std::size_t pos);

// Whether `text` is valid UTF-8, strictly: every character as utf8CharacterAt reads one. The
// records and the tools' output carry only such text, so a path or a name that is not cannot
// be named there.
bool isValidUTF8(std::string_view text);

}  // namespace corvane
