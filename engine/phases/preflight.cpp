#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "engine/phases/phases.h"
#include "platform/directory_walk.h"
#include "platform/file_system.h"
#include "primitives/app_info.h"
#include "primitives/host.h"

namespace corvane {
namespace {

// Compared as exact text: no trimming, no numeric reading, no prefix match.
constexpr std::array<std::string_view, 2> acceptedSourceVersions = {"21.6", "21.6.0"};

// The chosen bundle. Its path is read back from the tools' output and named in result.json,
// which carry UTF-8 only. It is repaired where it lies, so it must be a directory of its own: a
// link would have the run read, copy and exchange whatever it points to. The folders above it
// are the customer's and may be links. A final "/" would make lstat look through a link. Its
// Contents too must be its own: behind a link, the identity proved would be another bundle's.
void requireRealBundle(const std::string& application) {
  require(isValidUTF8(application), "所选应用的路径中有无法识别的字符，请将应用移到名称正常的文件夹后重试；原应用和数据未改动。");
  const std::string bundle = withoutTrailingSlashes(application);
  for (const std::string& place : {bundle, child(bundle, "Contents")}) {
    platform::FileKind kind = platform::FileKind::other;
    try {
      kind = platform::kindOf(place);
    } catch (const SystemError&) {
      // Missing: appInfo says what cannot be read.
      if (place != bundle) return;
      throw;
    }
    require(kind == platform::FileKind::directory, "请选择Corvane字幕便携版应用。");
  }
}

// Which folders a place is and holds, so that one place is found inside another whatever
// names they go by: a link, a bind mount, any second name of one folder.
struct Place {
  // Where the place is and every folder above it, up to "/", links resolved: the place itself
  // when it exists, else its nearest ancestor that does (where it will be created).
  std::vector<platform::FileIdentity> upward;
  // The place and every folder of its tree, links not followed; empty when it does not exist.
  std::vector<platform::FileIdentity> within;
  // Every name in the tree is valid UTF-8 (of the trees walked).
  bool namesReadable = true;
};

// The identity of what stands at `path` (links not followed), when something does.
std::optional<platform::FileIdentity> identityOf(const std::string& path) {
  try {
    return platform::statusOf(path).identity;
  } catch (const SystemError&) {
    return std::nullopt;
  }
}

// The place at `location`. With `walk`, its tree is walked for the folders it holds (only what
// its folder's listing calls a directory is looked at, and only directories are opened); without it, only the place itself counts as
// within, as for the backup root, whose earlier backups are not walked. A tree that is missing
// or no directory, and a folder that cannot be read, are left to the backup's manifest walk,
// which refuses them with its own sentences before anything is copied.
Place placeAt(const std::string& location, bool walk) {
  Place place;
  const std::string resolved = platform::resolvedPath(location);
  for (std::string path = resolved;; path = parentDirectory(path)) {
    if (const auto identity = identityOf(path)) place.upward.push_back(*identity);
    if (parentDirectory(path) == path) break;
  }
  const std::optional<platform::FileIdentity> itself = identityOf(resolved);
  if (!itself) return place;
  place.within.push_back(*itself);
  if (!walk || platform::kindOf(resolved) != platform::FileKind::directory) return place;
  std::optional<platform::DirectoryWalk> entries;
  try {
    entries.emplace(resolved);
  } catch (const SystemError&) {
    return place;
  }
  while (const std::optional<std::string> entry = entries->next()) {
    if (!isValidUTF8(lastComponent(*entry))) place.namesReadable = false;
    if (!entries->listedAsDirectory()) continue;
    try {
      const platform::FileStatus status = entries->status();
      if (status.kind == platform::FileKind::directory) place.within.push_back(status.identity);
    } catch (const SystemError&) {
      // Gone since it was listed: the manifest walk says so.
    }
  }
  return place;
}

// Whether `inner` is `outer` or lies inside it: a folder where `inner` is, or above it, is one
// of `outer`'s.
bool holds(const Place& outer, const Place& inner) {
  return std::ranges::any_of(inner.upward, [&](const platform::FileIdentity& identity) {
    return std::ranges::find(outer.within, identity) != outer.within.end();
  });
}

// The run copies the data and the application into the backup root, stages beside the
// application and exchanges it: none of the three may hold another, or the run would back up
// its own backups, replace a backup instead of the installed bundle, or write into the data.
// Compared by identity (device and inode), never by the text of a path: a link anywhere above
// them, or a second name of one folder (a bind mount), counts. Every name in the data
// directory goes into data-sha256.json, which holds UTF-8 only, so a name that is not would
// stop the run after both copies were made: the data's walk also reads its names.
void requireSeparatePlaces(const Repair& job) {
  const Place application = placeAt(job.application, /*walk=*/true);
  const Place data = placeAt(job.data, /*walk=*/true);
  const Place backupRoot = placeAt(job.backupRoot, /*walk=*/false);
  require(!holds(backupRoot, application), "所选应用位于修复工具的备份文件夹中，请选择已安装的应用；原应用和数据未改动。");
  const auto apart = [](const Place& a, const Place& b) { return !holds(a, b) && !holds(b, a); };
  require(apart(application, data) && apart(data, backupRoot) && apart(backupRoot, application),
          "应用、数据文件夹和备份文件夹互相包含，无法安全修复，请由本机管理员协助；原应用和数据未改动。");
  require(data.namesReadable,
          "数据文件夹中有名称无法识别的文件，无法完整备份，请由本机管理员协助；原应用和数据未改动。");
}

}  // namespace

void preflight(const RunRequest& request, RunState& state) {
  const Repair& job = request.job;
  ensureStopped();

  requireRealBundle(job.application);
  const InfoDictionary info = appInfo(job.application);
  const std::string version = info.text("CFBundleShortVersionString").value_or("");
  state.log.say("所选应用的标识：" + shownName(info.text("CFBundleIdentifier").value_or("（无）")) + "；版本：" +
                (version.empty() ? "（无）" : shownName(version)));
  require(std::ranges::find(acceptedSourceVersions, version) != acceptedSourceVersions.end(),
          "此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。");

  // The staging directory and the exchange both happen in this directory, not in the bundle.
  require(platform::isWritable(parentDirectory(job.application)),
          "应用所在目录不可写，请由本机管理员协助；原应用和数据未改动。");

  // Before anything is created in any of them.
  requireSeparatePlaces(job);

  // Kept for the owner only, as the backups in it are, whatever the umask.
  platform::createDirectory(job.backupRoot, /*intermediate=*/true, 0700);
  require(state.lock.open(child(job.backupRoot, "repair.lock")), "无法创建修复锁。");
  if (!state.lock.tryLockExclusive()) {
    state.lock.close();
    throw RepairError("另一个修复工具正在运行。");
  }
}

}  // namespace corvane
