/*
 * Walks both live trees again and compares them with the manifests kept in the state, throwing at
 * the first mismatch, so that the exchange does not follow a backup that no longer matches.
 */
#include "common/repair_error.h"
#include "engine/phases/phases.h"
#include "primitives/host.h"
#include "engine/progress.h"

namespace corvane {

void recheck(const RunRequest& request, RunState& state) {
  const Repair& job = request.job;
  const std::string changed = "备份后应用或数据发生变化，已停止，请退出Corvane后重新修复。";

  // One total spans both walks: the second counts on from the first, so 20,000 and 3,250 entries
  // run to 23,250.
  state.progress.beginTrees(ProgressStep::rechecking, TreeSize{state.dataSize.entries + state.applicationSize.entries,
                                                               state.dataSize.bytes + state.applicationSize.bytes});
  ensureStopped();
  // The data directory first: when it changed, the application is not walked at all.
  require(inventoryReporting(job.data, request.walks(), state.progress) == state.dataManifest, changed);
  require(inventoryReporting(job.application, request.walks(), state.progress) == state.applicationManifest, changed);
  state.progress.finish();

  require(!request.faultBeforeCommit, "TEST: before commit");
  job.status("校验通过，正在完成升级；歌词和账号数据保持原位……");
}

}  // namespace corvane
