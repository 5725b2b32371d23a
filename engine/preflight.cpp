#include <algorithm>
#include <array>
#include <optional>

#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "engine/phases.h"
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

// The run copies the data and the application into the backup root, stages beside the
// application and exchanges it: none of the three may hold another, or the run would back up
// its own backups, replace a backup instead of the installed bundle, or write into the data.
// Compared where they really are, so that a link anywhere above them counts; a place that does
// not exist yet is where it will be created.
void requireSeparatePlaces(const Repair& job) {
  const std::string application = platform::resolvedPath(job.application);
  const std::string data = platform::resolvedPath(job.data);
  const std::string backupRoot = platform::resolvedPath(job.backupRoot);
  require(!liesWithin(application, backupRoot), "所选应用位于修复工具的备份文件夹中，请选择已安装的应用；原应用和数据未改动。");
  const auto apart = [](const std::string& a, const std::string& b) { return !liesWithin(a, b) && !liesWithin(b, a); };
  require(apart(application, data) && apart(data, backupRoot) && apart(backupRoot, application),
          "应用、数据文件夹和备份文件夹互相包含，无法安全修复，请由本机管理员协助；原应用和数据未改动。");
}

// Every name in the data directory goes into data-sha256.json, which holds UTF-8 only, so a
// name that is not would stop the run after both copies were made. One pass over the names,
// nothing opened but directories. A data directory that is missing or no directory, and a
// folder that cannot be read, are left to the backup's manifest walk, which refuses them with
// its own sentences before any name is recorded.
void requireReadableDataNames(const std::string& data) {
  if (!platform::exists(data) || platform::kindOf(data) != platform::FileKind::directory) return;
  std::optional<platform::DirectoryWalk> walk;
  try {
    walk.emplace(data);
  } catch (const SystemError&) {
    return;
  }
  while (const std::optional<std::string> entry = walk->next())
    require(isValidUTF8(lastComponent(*entry)),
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
  requireReadableDataNames(job.data);

  platform::createDirectory(job.backupRoot, /*intermediate=*/true);
  require(state.lock.open(child(job.backupRoot, "repair.lock")), "无法创建修复锁。");
  if (!state.lock.tryLockExclusive()) {
    state.lock.close();
    throw RepairError("另一个修复工具正在运行。");
  }
}

}  // namespace corvane
