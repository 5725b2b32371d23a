#include "common/utf8.h"

namespace corvane {

std::optional<UTF8Character> utf8CharacterAt(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return UTF8Character{lead, 1};
  // The sequence's length, and the range of its second byte that keeps it shortest, off the
  // surrogates and within U+10FFFF; every later byte is a plain continuation byte.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF4) high = 0x8F;
  if (length == 0 || text.size() - pos < length) return std::nullopt;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return std::nullopt;
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(pos + i) & 0x3F);
  }
  return UTF8Character{code, length};
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<UTF8Character> character = utf8CharacterAt(text, pos);
    if (!character) return false;
    pos += character->length;
  }
  return true;
}

namespace {

// Characters that would break the line or change how the text around them reads.
bool needsEscape(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 || code == 0x200E ||
         code == 0x200F || code == 0x061C || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

std::string shownName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::optional<UTF8Character> character = utf8CharacterAt(name, pos);
    if (!character) {
      shown += "\\x";
      appendHex(shown, static_cast<unsigned char>(name[pos]), 2);
      ++pos;
      continue;
    }
    const char32_t code = character->code;
    if (code == '\\') {
      shown += "\\\\";
    } else if (code == '\n') {
      shown += "\\n";
    } else if (code == '\r') {
      shown += "\\r";
    } else if (code == '\t') {
      shown += "\\t";
    } else if (needsEscape(code) && code < 0x80) {
      shown += "\\x";
      appendHex(shown, static_cast<unsigned>(code), 2);
    } else if (needsEscape(code)) {
      shown += "\\u";
      appendHex(shown, static_cast<unsigned>(code), 4);
    } else {
      shown.append(name.substr(pos, character->length));
    }
    pos += character->length;
  }
  return shown;
}

}  // namespace corvane
