// The checks an archive's listing must pass before anything is extracted from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// tar's arguments for its two reads of `archive`, each decompressed through `decompressor` (an
// absolute path; tar runs it with -d), or read as a plain tar stream when that is empty ("-" for
// the archive: tar's stdin): the verbose listing checkedListing reads, and the extraction into
// `directory`, whose files belong to the running user and take the archive's mode bits exactly,
// whatever the umask (checkedListing refuses the set-ID and world-writable ones).
// Both name the operation first ("-tvf", "-xf"), then the archive; the extraction's directory
// is its fourth argument.
std::vector<std::string> listingArguments(const std::string& archive, const std::string& decompressor);
std::vector<std::string> extractionArguments(const std::string& archive, const std::string& directory,
                                             const std::string& decompressor);

// What the listing shows of an archive that passed every check.
struct ArchiveListing {
  std::string bundleName;  // the one top-level member, a directory named *.app
  // What the members take once unpacked: each member's size rounded up to whole 4 KiB blocks,
  // at least one block each (the allocation unit of the volumes this runs on); INT64_MAX when
  // the sum does not fit.
  int64_t unpackedBytes = 0;
};

// Checks `listing`, what tar printed for listingArguments (stdout and stderr, one member per
// line, empty lines ignored): MODE UID/GID SIZE DATE TIME, then the member's name in C quotes,
// then for a link " -> " and for a hard link " link to " and the quoted target. Names are
// unquoted to their raw bytes before any test, and compared as tar resolves them when it writes:
// split at "/", with empty and "." segments dropped.
//
// Every line is tested before the structure is: fails with RepairError "更新包路径校验失败。"
// when no line names a member, or a name or a hard link's target is not valid UTF-8, starts with
// "/" or has a ".." segment. Then with "更新包应用结构无效。" when a line is not such a member
// line; a member is not a regular file ('-'), directory ('d'), link ('l') or hard link ('h'); a
// member other than a link has the setuid, setgid or world-writable bit; a member, or a hard
// link's target, lies beneath a link of the archive; or the first segments of all names and hard
// link targets, as the archive spells them ("." for ./X.app/...), are not one and the same name
// ending in ".app" (case-sensitive) whose own members are all directories.
ArchiveListing checkedListing(const std::string& listing);

}  // namespace corvane
