#include "primitives/tar_dialect.h"

#include <algorithm>
#include <limits>

#include "primitives/white_space.h"

namespace corvane {
namespace {

// Reads one C-quoted string at the start of `text` (as GNU tar's c quoting style writes it) and
// removes it from `text`; nothing when `text` does not start with one.
std::optional<std::string> unquote(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string raw;
  std::size_t i = 1;
  while (i < text.size() && text[i] != '"') {
    char c = text[i++];
    if (c != '\\') {
      raw += c;
      continue;
    }
    if (i == text.size()) return std::nullopt;
    c = text[i++];
    static constexpr std::string_view escapes = "abfnrtv\\\"?", meanings = "\a\b\f\n\r\t\v\\\"?";
    if (auto at = escapes.find(c); at != std::string_view::npos) {
      raw += meanings[at];
    } else if (c >= '0' && c <= '7') {
      int value = c - '0';
      for (int digits = 1; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++digits)
        value = value * 8 + (text[i++] - '0');
      if (value == 0 || value > 0xFF) return std::nullopt;
      raw += static_cast<char>(value);
    } else {
      return std::nullopt;
    }
  }
  if (i == text.size()) return std::nullopt;
  text.remove_prefix(i + 1);
  return raw;
}

bool isDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A size in bytes, saturated at INT64_MAX.
int64_t saturatedDecimal(std::string_view digits) {
  int64_t value = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::numeric_limits<int64_t>::max();
  }
  return value;
}

// tar splits its decompression program into words as a shell would, expanding variables: the
// path goes in double quotes, with the characters special there escaped.
std::string decompressionOption(const std::string& decompressor) {
  std::string option = "--use-compress-program=\"";
  for (char c : decompressor) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') option += '\\';
    option += c;
  }
  option += '"';
  return option;
}

class GnuTar final : public TarDialect {
 public:
  std::vector<std::string> listingArguments(const std::string& archive, const std::string& decompressor) const override {
    std::vector<std::string> arguments{"-tvf", archive, "--numeric-owner", "--full-time", "--quoting-style=c"};
    if (!decompressor.empty()) arguments.push_back(decompressionOption(decompressor));
    return arguments;
  }

  std::vector<std::string> extractionArguments(const std::string& archive, const std::string& directory,
                                               const std::string& decompressor) const override {
    std::vector<std::string> arguments{"-xf", archive, "-C", directory, "--no-same-owner", "--same-permissions"};
    if (!decompressor.empty()) arguments.push_back(decompressionOption(decompressor));
    return arguments;
  }

  std::optional<ListedMember> memberOf(std::string_view line) const override {
    const std::size_t quote = line.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    const std::vector<std::string> fields = splitAtWhiteSpace(line.substr(0, quote));
    if (fields.size() != 5 || fields[0].size() != 10 || line[quote - 1] != ' ') return std::nullopt;
    const std::string& owner = fields[1];
    const std::size_t slash = owner.find('/');
    if (slash == std::string::npos || !isDecimal(std::string_view(owner).substr(0, slash)) ||
        !isDecimal(std::string_view(owner).substr(slash + 1)))
      return std::nullopt;
    // Sizes are decimal for every kind the checks keep; a device's "major,minor" is not one.
    if (!isDecimal(fields[2])) return std::nullopt;

    ListedMember member;
    member.mode = fields[0];
    member.size = saturatedDecimal(fields[2]);
    std::string_view rest = line.substr(quote);
    std::optional<std::string> name = unquote(rest);
    if (!name || name->empty() || name->find('\0') != std::string::npos) return std::nullopt;
    member.name = std::move(*name);
    const char kind = member.mode[0];
    const std::string_view linkSeparator = kind == 'l' ? " -> " : kind == 'h' ? " link to " : "";
    if (!linkSeparator.empty()) {
      if (!rest.starts_with(linkSeparator)) return std::nullopt;
      rest.remove_prefix(linkSeparator.size());
      std::optional<std::string> target = unquote(rest);
      if (!target || target->empty()) return std::nullopt;
      member.target = std::move(*target);
    }
    if (!rest.empty()) return std::nullopt;
    return member;
  }
};

}  // namespace

const TarDialect& gnuTar() {
  static const GnuTar dialect;
  return dialect;
}

}  // namespace corvane
