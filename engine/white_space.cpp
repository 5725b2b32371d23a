#include "engine/white_space.h"

namespace corvane {
namespace {

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The character at `pos` and its length in bytes. Only its being white space matters, so an
// invalid sequence is reported as a one-byte character that is not.
std::pair<char32_t, std::size_t> characterAt(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return {0xFFFD, 1};
  if (length == 1) return {lead, 1};
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  return {c, length};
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
