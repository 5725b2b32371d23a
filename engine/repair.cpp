#include "engine/repair.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "common/repair_error.h"
#include "common/settings.h"
#include "common/utf8.h"
#include "engine/phases/phases.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "primitives/run.h"

namespace corvane {
namespace {

// Runs one entry of the transaction: a phase, or a stretch of two phases, which calls
// `secondBegins` as it passes from the first to the second.
using PhaseRun = void (*)(const RunRequest&, RunState&, const std::function<void()>& secondBegins);

struct Phase {
  const char* name;
  PhaseRun run;
  const char* second = nullptr;  // the phase that `run` goes on with after secondBegins
};

// An entry that is one phase.
template <void (*phase)(const RunRequest&, RunState&)>
void alone(const RunRequest& request, RunState& state, const std::function<void()>&) {
  phase(request, state);
}

// The transaction, in order; the first phase that throws ends it.
constexpr Phase phases[] = {
    {"preflight", alone<preflight>},   // nothing written but the backup root and the lock file
    // Verified copies of both trees, data-sha256.json; then the archive, verified.
    {"backup", backupAndObtainPackage, "package"},
    {"staging", alone<stageBundle>},   // the new bundle unpacked beside the old one, validated, on disk
    {"recheck", alone<recheck>},       // nothing changed since the backup
    // The two bundles exchanged; then the new bundle and the data proved, or the old bundle back.
    {"commit", commitAndVerify, "verify"},
    {"record", alone<recordResult>},   // result.json, final status
};

// The run log's account of the phases, and the observer's: each phase's beginning, and its end
// or its failure with the time it took.
class PhaseAccount {
 public:
  PhaseAccount(const EngineOptions& options, RunLog& log) : options_(options), log_(log) {}

  void begin(const char* name) {
    name_ = name;
    started_ = std::chrono::steady_clock::now();
    if (options_.phaseBegins) options_.phaseBegins(name_);
    log_.say("阶段开始：" + name_);
  }
  void end() {
    log_.say("阶段结束：" + name_ + "，用时 " + took() + " 秒");
    log_.flush();
  }
  void fail() { log_.say("阶段失败：" + name_ + "，用时 " + took() + " 秒"); }

 private:
  std::string took() const {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
    return text;
  }

  const EngineOptions& options_;
  RunLog& log_;
  std::string name_;
  std::chrono::steady_clock::time_point started_;
};

// Where a failed run left the bundles and the archive.
void sayWhatStays(const RunRequest& request, RunState& state) {
  const std::string application = shownName(request.job.application);
  state.exchanged ? state.log.say("留在原处：新版应用在 " + application)
                  : state.log.say("留在原处：旧版应用在 " + application + "，未改动");
  if (!state.stagingDirectory.empty() && platform::exists(state.stagingDirectory)) {
    const bool holdsBundle = !state.stagedBundle.empty() && platform::exists(state.stagedBundle);
    state.log.say("暂存目录：" + shownName(state.stagingDirectory) +
                  (holdsBundle ? (state.exchanged ? "，其中是旧版应用 " : "，其中是新版应用 ") + shownName(state.stagedBundle)
                               : std::string("，其中没有完整的应用")));
  }
  if (!state.archive.empty() && platform::exists(state.archive)) state.log.say("更新包：" + shownName(state.archive));
  if (!state.backupDirectory.empty()) state.log.say("备份：" + shownName(state.backupDirectory));
}

}  // namespace

std::string Repair::perform(const std::optional<std::string>& archive, bool faultBeforeCommit,
                            bool faultAfterCommit, const EngineOptions& options) const {
  const RunRequest request{*this, archive, faultBeforeCommit, faultAfterCommit, options};
  RunState state;
  state.progress = ProgressReporter(progress, RunSizes{.packageBytes = package.bytes, .downloads = !archive});
  // Every tool this run calls is in its account.
  const ToolCallsObserved toolCalls([&state](const ToolCall& call) { state.log.tool(call); });
  state.log.say("修复工具 " + programVersion + "（" + buildKind + "）；处理器 " + platform::machineName() + "；更新包 " +
                package.name + "（" + std::to_string(package.bytes) + " 字节）" +
                (archive ? "，取自本机文件 " + shownName(*archive) : ""));
  state.log.say("所选应用：" + shownName(application) + "；数据文件夹：" + shownName(data) + "；备份根目录：" +
                shownName(backupRoot));
  PhaseAccount account(options, state.log);
  for (const Phase& phase : phases) {
    account.begin(phase.name);
    try {
      phase.run(request, state, [&] {
        account.end();
        account.begin(phase.second);
      });
    } catch (...) {
      // Whatever a phase throws, of the system's own types or not, ends the run here with its
      // account: nothing may leave perform without it, and the lock goes with the state.
      account.fail();
      state.log.say("结果：未完成。" + operatorText(std::current_exception()));
      sayWhatStays(request, state);
      state.log.flush();
      throw;
    }
    account.end();
  }
  state.log.say("结果：已完成。新版应用在 " + shownName(application) + "；旧版应用保留在 " +
                shownName(state.stagedBundle) + "；记录 " + shownName(state.backupDirectory) + "/result.json");
  state.log.flush();
  return state.backupDirectory;
}

}  // namespace corvane
