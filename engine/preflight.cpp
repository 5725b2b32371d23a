#include <algorithm>
#include <array>

#include "common/repair_error.h"
#include "engine/locations.h"
#include "engine/phases.h"
#include "platform/file_system.h"
#include "primitives/app_info.h"
#include "primitives/host.h"

namespace corvane {
namespace {

// Compared as exact text: no trimming, no numeric reading, no prefix match.
constexpr std::array<std::string_view, 2> acceptedSourceVersions = {"21.6", "21.6.0"};

}  // namespace

void preflight(const RunRequest& request, RunState& state) {
  const Repair& job = request.job;
  ensureStopped();

  const InfoDictionary info = appInfo(job.application);
  const std::string version = info.text("CFBundleShortVersionString").value_or("");
  require(std::ranges::find(acceptedSourceVersions, version) != acceptedSourceVersions.end(),
          "此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。");

  // The staging directory and the exchange both happen in this directory, not in the bundle.
  require(platform::isWritable(parentDirectory(job.application)),
          "应用所在目录不可写，请由本机管理员协助；原应用和数据未改动。");

  platform::createDirectory(job.backupRoot, /*intermediate=*/true);
  require(state.lock.open(child(job.backupRoot, "repair.lock")), "无法创建修复锁。");
  if (!state.lock.tryLockExclusive()) {
    state.lock.close();
    throw RepairError("另一个修复工具正在运行。");
  }
}

}  // namespace corvane
