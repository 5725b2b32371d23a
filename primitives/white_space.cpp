#include "primitives/white_space.h"

#include "common/utf8.h"

namespace corvane {
namespace {

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The character at `pos` and its length in bytes. Only its being white space matters, so a
// byte that starts no valid sequence is reported as a one-byte character that is not.
UTF8Character characterAt(std::string_view text, std::size_t pos) {
  return utf8CharacterAt(text, pos).value_or(UTF8Character{0xFFFD, 1});
}

}  // namespace

std::vector<std::string> splitAtWhiteSpace(std::string_view text) {
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, length] = characterAt(text, pos);
    if (isWhiteSpace(c)) {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field.append(text.substr(pos, length));
    }
    pos += length;
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

std::string trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, length] = characterAt(text, pos);
    if (!isWhiteSpace(c)) {
      if (end == 0) begin = pos;
      end = pos + length;
    }
    pos += length;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace corvane
