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

// The member one line shows, or nothing when the line is not a member line of `dialect`.
std::optional<Member> memberOf(std::string_view line, const TarDialect& dialect) {
  std::optional<ListedMember> listed = dialect.memberOf(line);
  if (!listed) return std::nullopt;
  const std::string& mode = listed->mode;
  Member member;
  member.type = mode[0];
  member.size = listed->size;
  member.name = std::move(listed->name);
  // A hard link's target is a member path like any name: it is tested as one.
  if (member.type == 'h') {
    member.hardLinkTarget = listed->target;
    member.hardLinkTargetSegments = normalised(listed->target);
  }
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

std::string joined(const std::vector<std::string>& segments, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + segments[i];
  return path;
}

}  // namespace

ArchiveListing checkedListing(const std::string& listing, const TarDialect& dialect) {
  const std::string pathRejected = "更新包路径校验失败。";
  const std::string structureRejected = "更新包应用结构无效。";

  std::vector<Member> members;
  bool unreadLine = false;
  for (const std::string& line : split(listing, '\n')) {
    std::optional<Member> member = memberOf(line, dialect);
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
