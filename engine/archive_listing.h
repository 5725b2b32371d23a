// The checks an archive's listing must pass before anything is extracted from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "primitives/tar_dialect.h"

namespace corvane {

// What the listing shows of an archive that passed every check.
struct ArchiveListing {
  std::string bundleName;  // the one top-level member, a directory named *.app
  // What the members take once unpacked: each member's size rounded up to whole 4 KiB blocks,
  // at least one block each (the allocation unit of the volumes this runs on); INT64_MAX when
  // the sum does not fit.
  int64_t unpackedBytes = 0;
};

// Checks `listing`, what tar printed for `dialect`'s listing arguments (stdout and stderr, one
// member per line, empty lines ignored), each line read by `dialect`. Names are read to their
// raw bytes before any test, and compared as tar resolves them when it writes: split at "/",
// with empty and "." segments dropped.
//
// Every line is tested before the structure is: fails with RepairError "更新包路径校验失败。"
// when no line names a member, or a name or a hard link's target is not valid UTF-8, starts with
// "/" or has a ".." segment. Then with "更新包应用结构无效。" when a line is not a member line; a member is not a regular file ('-'), directory ('d'), link ('l') or hard link ('h'); a
// member other than a link has the setuid, setgid or world-writable bit; a member, or a hard
// link's target, lies beneath a link of the archive; or the first segments of all names and hard
// link targets, as the archive spells them ("." for ./X.app/...), are not one and the same name
// ending in ".app" (case-sensitive) whose own members are all directories.
// The extraction that follows a listing that passed takes the archive's mode bits exactly: it is
// these checks that keep set-ID and world-writable files out of the bundle.
ArchiveListing checkedListing(const std::string& listing, const TarDialect& dialect);

}  // namespace corvane
