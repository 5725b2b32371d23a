#include "common/repair_error.h"
#include "engine/phases.h"
#include "primitives/host.h"
#include "primitives/inventory.h"

namespace corvane {

void recheck(const RunRequest& request, RunState& state) {
  const Repair& job = request.job;
  const std::string changed = "备份后应用或数据发生变化，已停止，请退出Corvane后重新修复。";

  ensureStopped();
  // The data directory first: when it changed, the application is not walked at all.
  require(inventory(job.data) == state.dataManifest, changed);
  require(inventory(job.application) == state.applicationManifest, changed);

  require(!request.faultBeforeCommit, "TEST: before commit");
  job.status("校验通过，正在完成升级；歌词和账号数据保持原位……");
}

}  // namespace corvane
