#include "engine/repair.h"

#include <chrono>
#include <cstdio>

#include "common/repair_error.h"
#include "common/settings.h"
#include "engine/phases.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "primitives/run.h"

namespace corvane {
namespace {

struct Phase {
  const char* name;
  void (*run)(const RunRequest&, RunState&);
};

// The transaction, in order; the first phase that throws ends it.
constexpr Phase phases[] = {
    {"preflight", preflight},     // nothing written but the backup root and the lock file
    {"backup", backup},           // verified copies of both trees, data-sha256.json
    {"package", obtainPackage},   // the archive, verified
    {"staging", stageBundle},     // the new bundle unpacked beside the old one, validated, on disk
    {"re-check", recheck},        // nothing changed since the backup
    {"commit", commit},           // the two bundles exchanged
    {"verify", verifyOrRollBack}, // the new bundle and the data proved, or the old bundle back
    {"record", recordResult},     // result.json, final status
};

// Where a failed run left the bundles and the archive.
void sayWhatStays(const RunRequest& request, RunState& state) {
  const std::string& application = request.job.application;
  state.exchanged ? state.log.say("留在原处：新版应用在 " + application)
                  : state.log.say("留在原处：旧版应用在 " + application + "，未改动");
  if (!state.stagingDirectory.empty() && platform::exists(state.stagingDirectory)) {
    const bool holdsBundle = !state.stagedBundle.empty() && platform::exists(state.stagedBundle);
    state.log.say("暂存目录：" + state.stagingDirectory +
                  (holdsBundle ? (state.exchanged ? "，其中是旧版应用 " : "，其中是新版应用 ") + state.stagedBundle
                               : std::string("，其中没有完整的应用")));
  }
  if (!state.archive.empty() && platform::exists(state.archive)) state.log.say("更新包：" + state.archive);
  if (!state.backupDirectory.empty()) state.log.say("备份：" + state.backupDirectory);
}

}  // namespace

std::string Repair::perform(const std::optional<std::string>& archive, bool faultBeforeCommit,
                            bool faultAfterCommit, const EngineOptions& options) const {
  const RunRequest request{*this, archive, faultBeforeCommit, faultAfterCommit, options};
  RunState state;
  state.progress =
      ProgressReporter(progress, progressWeights(package, !archive), InventoryOptions{options.hashingThreads});
  // Every tool this run calls is in its account.
  const ToolCallsObserved toolCalls([&state](const ToolCall& call) { state.log.tool(call); });
  state.log.say("修复工具 " + programVersion + "（" + buildKind + "）；处理器 " + platform::machineName() + "；更新包 " +
                package.name + "（" + std::to_string(package.bytes) + " 字节）" +
                (archive ? "，取自本机文件 " + *archive : ""));
  state.log.say("所选应用：" + application + "；数据文件夹：" + data + "；备份根目录：" + backupRoot);
  for (const Phase& phase : phases) {
    if (options.phaseBegins) options.phaseBegins(phase.name);
    state.log.say("阶段开始：" + std::string(phase.name));
    const auto started = std::chrono::steady_clock::now();
    const auto took = [&] {
      char text[32];
      std::snprintf(text, sizeof text, "%.3f",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      return std::string(text);
    };
    try {
      phase.run(request, state);
    } catch (const std::exception& error) {
      state.log.say("阶段失败：" + std::string(phase.name) + "，用时 " + took() + " 秒");
      state.log.say("结果：未完成。" + operatorText(error));
      sayWhatStays(request, state);
      state.log.flush();
      throw;
    }
    state.log.say("阶段结束：" + std::string(phase.name) + "，用时 " + took() + " 秒");
    state.log.flush();
  }
  state.log.say("结果：已完成。新版应用在 " + application + "；旧版应用保留在 " + state.stagedBundle + "；记录 " +
                state.backupDirectory + "/result.json");
  state.log.flush();
  return state.backupDirectory;
}

}  // namespace corvane
