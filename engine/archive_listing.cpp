#include "engine/archive_listing.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/repair_error.h"
#include "common/utf8.h"

namespace corvane {
namespace {

constexpr int64_t blockSize = 4096;

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) pieces.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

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

// A member path as tar resolves it when it writes: its segments without the empty ones and
// without ".", which stand for nothing; ".." is kept, for the path test to refuse. {"/"} for an
// absolute path.
std::vector<std::string> normalised(const std::string& path) {
  if (path.front() == '/') return {"/"};
  std::vector<std::string> segments = split(path, '/');
  std::erase(segments, ".");
  return segments;
}

// The first segment of a path as the archive spells it: the top-level name it stands under.
std::string firstSegment(const std::string& path) {
  const std::vector<std::string> segments = split(path, '/');
  return segments.empty() ? "" : segments.front();
}

struct Member {
  char type = 0;
  std::string name;
  std::vector<std::string> segments;  // normalised
  std::string topLevel;               // the name's first segment, before normalising
  int64_t size = 0;
  bool permitted = false;  // no setuid, setgid or world-writable bit where they mean anything
  std::string hardLinkTarget;                      // a hard link's target as the archive gives it
  std::vector<std::string> hardLinkTargetSegments;  // normalised
};

// One member line, or nothing when the line is not one.
std::optional<Member> memberOf(std::string_view line) {
  const std::size_t quote = line.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::vector<std::string> fields = split(line.substr(0, quote), ' ');
  if (fields.size() != 5 || fields[0].size() != 10 || line[quote - 1] != ' ') return std::nullopt;
  const std::string& mode = fields[0];
  const std::string& owner = fields[1];
  const std::size_t slash = owner.find('/');
  if (slash == std::string::npos || !isDecimal(std::string_view(owner).substr(0, slash)) ||
      !isDecimal(std::string_view(owner).substr(slash + 1)))
    return std::nullopt;

  Member member;
  member.type = mode[0];
  // Sizes are decimal for every kind kept; a device's "major,minor" is not one.
  if (!isDecimal(fields[2])) return std::nullopt;
  member.size = saturatedDecimal(fields[2]);

  std::string_view rest = line.substr(quote);
  std::optional<std::string> name = unquote(rest);
  if (!name || name->empty() || name->find('\0') != std::string::npos) return std::nullopt;
  member.name = std::move(*name);
  const std::string_view linkSeparator = member.type == 'l' ? " -> " : member.type == 'h' ? " link to " : "";
  if (!linkSeparator.empty()) {
    if (!rest.starts_with(linkSeparator)) return std::nullopt;
    rest.remove_prefix(linkSeparator.size());
    const std::optional<std::string> target = unquote(rest);
    if (!target || target->empty()) return std::nullopt;
    // A hard link's target is a member path like any name: it is tested as one.
    if (member.type == 'h') {
      member.hardLinkTarget = *target;
      member.hardLinkTargetSegments = normalised(*target);
    }
  }
  if (!rest.empty()) return std::nullopt;

  // A link's own mode bits mean nothing; of the others only plain read, write and execute bits
  // (and the sticky bit) are kept, and nobody but the owner and group may write.
  const auto allowed = [&](std::size_t at, std::string_view set) { return set.find(mode[at]) != std::string_view::npos; };
  member.permitted = member.type == 'l' ||
                     (allowed(1, "r-") && allowed(2, "w-") && allowed(3, "x-") && allowed(4, "r-") &&
                      allowed(5, "w-") && allowed(6, "x-") && allowed(7, "r-") && allowed(8, "-") &&
                      allowed(9, "x-tT"));
  member.segments = normalised(member.name);
  member.topLevel = firstSegment(member.name);
  return member;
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

std::string joined(const std::vector<std::string>& segments, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + segments[i];
  return path;
}

}  // namespace

std::vector<std::string> listingArguments(const std::string& archive, const std::string& decompressor) {
  std::vector<std::string> arguments{"-tvf", archive, "--numeric-owner", "--full-time", "--quoting-style=c"};
  if (!decompressor.empty()) arguments.push_back(decompressionOption(decompressor));
  return arguments;
}

std::vector<std::string> extractionArguments(const std::string& archive, const std::string& directory,
                                             const std::string& decompressor) {
  std::vector<std::string> arguments{"-xf", archive, "-C", directory, "--no-same-owner", "--same-permissions"};
  if (!decompressor.empty()) arguments.push_back(decompressionOption(decompressor));
  return arguments;
}

ArchiveListing checkedListing(const std::string& listing) {
  const std::string pathRejected = "更新包路径校验失败。";
  const std::string structureRejected = "更新包应用结构无效。";

  std::vector<Member> members;
  bool unreadLine = false;
  for (const std::string& line : split(listing, '\n')) {
    std::optional<Member> member = memberOf(line);
    if (!member) {
      unreadLine = true;
      continue;
    }
    require(isValidUTF8(member->name) && isValidUTF8(member->hardLinkTarget), pathRejected);
    for (const std::vector<std::string>* path : {&member->segments, &member->hardLinkTargetSegments})
      require(std::find(path->begin(), path->end(), "..") == path->end() &&
                  (path->empty() || path->front() != "/"),
              pathRejected);
    members.push_back(std::move(*member));
  }
  require(!members.empty() || unreadLine, pathRejected);
  require(!unreadLine && !members.empty(), structureRejected);

  std::set<std::string> links;
  for (const Member& member : members)
    if (member.type == 'l') links.insert(joined(member.segments, member.segments.size()));

  ArchiveListing result;
  std::set<std::string> topLevel;
  for (const Member& member : members) {
    require(std::string_view("-dlh").find(member.type) != std::string_view::npos && member.permitted,
            structureRejected);
    // A listing of ./X.app/... names "." at its top, whatever tar makes of it.
    topLevel.insert(member.topLevel);
    if (member.type == 'h') topLevel.insert(firstSegment(member.hardLinkTarget));
    require(member.segments.size() > 1 || member.type == 'd', structureRejected);
    // Nothing is written, and no hard link made to a file, by way of a link of the archive.
    for (const std::vector<std::string>* path : {&member.segments, &member.hardLinkTargetSegments})
      for (std::size_t count = 1; count < path->size(); ++count)
        require(!links.contains(joined(*path, count)), structureRejected);
    const int64_t blocks = std::max<int64_t>(1, member.size / blockSize + (member.size % blockSize != 0));
    int64_t bytes = 0;
    if (__builtin_mul_overflow(blocks, blockSize, &bytes) ||
        __builtin_add_overflow(result.unpackedBytes, bytes, &result.unpackedBytes))
      result.unpackedBytes = std::numeric_limits<int64_t>::max();
  }
  result.bundleName = *topLevel.begin();
  require(topLevel.size() == 1 && result.bundleName.ends_with(".app"), structureRejected);
  return result;
}

}  // namespace corvane
