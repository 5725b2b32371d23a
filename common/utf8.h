// Text as the records and the tools' output carry it, and names as the program shows them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// A name the program did not choose (a path, a file name, a line a tool printed) as the program
// shows and logs it: on one line, reading as that name and nothing else, so that no name can end
// a line of the run's log or of an operator's sentence, start a forged one, steer a terminal or
// reverse the text around it. Line breaks (also U+2028 and U+2029), the other control characters
// (C0, DEL, C1), the bidirectional controls (U+200E, U+200F, U+061C, U+202A to U+202E, U+2066 to
// U+2069) and every byte that is not part of a valid character are written as escapes, and so is
// the backslash itself: \n, \r and \t; \xHH for any other single byte (a C0 control, DEL, a
// stray byte); \uHHHH for any other character; \\ for a backslash; hexadecimal digits in
// lowercase. Everything else is kept as it is. Each escape spells back exactly the bytes it
// stands for, as a shell reads them in $'...'. The one rule for every name shown or logged.
std::string shownName(std::string_view name);

}  // namespace corvane
