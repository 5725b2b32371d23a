#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/system_error.h"
#include "engine/phases/phases.h"
#include "platform/file_system.h"
#include "platform/stop_signals.h"
#include "engine/progress.h"
#include "primitives/run.h"

namespace corvane {
namespace {

// The one move of both the commit and the rollback: the entry of the selected bundle in the
// held folder that holds it and the staged bundle's entry in the held staging directory trade
// their objects in a single atomic step, so any other process sees the old or the new bundle
// there, never a half or an empty name; whatever was renamed or linked at their paths since,
// the exchange is made between the directories that were held.
//   true:  they traded places. After the commit call the new bundle is installed and the old
//          one lies in the staging directory (Swapped); after the rollback call the old bundle
//          is back in place and the new one staged again (Rolled back).
//   false: nothing changed, and the run's log says why. The commit call leaves both as staged;
//          the rollback call leaves the new bundle installed (Rollback failed).
bool exchangeBundles(const RunRequest& request, RunState& state) {
  const std::string& application = request.job.application;
  const auto real = [&] {
    return platform::exchange(*state.applications, lastComponent(withoutTrailingSlashes(application)), *state.staging,
                              lastComponent(state.stagedBundle));
  };
  const auto& seam = request.options.exchange;
  const int refusal = seam ? seam(real) : real();
  if (refusal != 0)
    state.log.say("交换未成功：" + SystemError("交换", application + "”与“" + state.stagedBundle, refusal).description());
  return refusal == 0;
}

// After a trade, both directories that hold the bundles are flushed, so that the arrangement
// survives a power loss: the folder that holds the application and the staging directory, each
// through its held descriptor. Throws the flush's SystemError.
void flushExchange(const RunState& state) {
  state.applications->sync();
  state.staging->sync();
}

// What the exchange installed must be the bundle that was proved, still in the staging
// directory the run made, at its name: so no bundle but the proved one is ever reported as
// installed, and the old one is where the record will say.
void requireProvedBundleInstalled(const RunRequest& request, const RunState& state) {
  const std::string installedName = lastComponent(withoutTrailingSlashes(request.job.application));
  const auto identityAt = [](const platform::HeldDirectory& directory,
                             const std::string& name) -> std::optional<platform::FileIdentity> {
    try {
      return directory.statusOf(name).identity;
    } catch (const SystemError&) {
      return std::nullopt;
    }
  };
  require(identityAt(*state.applications, installedName) == state.provedBundle &&
              identityAt(*state.applications, lastComponent(state.stagingDirectory)) == state.staging->identity(),
          "安装的应用不是校验过的新版，已停止并换回旧版；旧版及备份保留。");
}

// The checks after the exchange, in this order: the faultAfterCommit switch, the installed
// bundle the proved one, the exchange flushed to disk, the installed bundle's seal, then the
// data directory against its manifest, so that a change of the data while the seal is checked
// is found.
void verifyExchange(const RunRequest& request, RunState& state) {
  const Repair& job = request.job;
  // Counted in the data directory's files: the signature check reports nothing until it ends.
  state.progress.beginTrees(ProgressStep::verifyingResult, state.dataSize);
  require(!request.faultAfterCommit, "TEST: after commit");
  requireProvedBundleInstalled(request, state);
  flushExchange(state);
  run(request.options.tools.codesign, {"--verify", "--deep", "--strict", job.application});
  require(inventoryReporting(job.data, request.walks(), state.progress) == state.dataManifest, "数据发生意外变化。");
  state.progress.finish();
}

// Runs `afterExchange`; on its first failure the old bundle is exchanged back (and flushed) and
// that failure is thrown. When the exchange back fails too, the new bundle stays and the failure
// says so.
void rollingBackOnFailure(const RunRequest& request, RunState& state, const std::function<void()>& afterExchange) {
  std::exception_ptr pending;
  try {
    afterExchange();
  } catch (...) {
    pending = std::current_exception();
  }
  if (!pending) return;

  // Tried once; the restored bundle is the one that was installed before and is not verified.
  // The operator is told the first failure: one of this flush comes after it and is dropped.
  require(exchangeBundles(request, state), "自动恢复旧版失败，请保留备份并联系售后。");
  state.exchanged = false;
  try {
    flushExchange(state);
  } catch (...) {
  }
  std::rethrow_exception(pending);
}

}  // namespace

void commitAndVerify(const RunRequest& request, RunState& state, const std::function<void()>& verifyBegins) {
  state.progress.begin(ProgressStep::committing, ProgressUnit::steps);
  // A polite stop from here on comes between the exchange and its verification or its undoing:
  // it waits until this function ends, whichever way, so only until the failure when nothing
  // was exchanged.
  const platform::HeldStopSignals held;
  require(exchangeBundles(request, state), "无法原子替换应用，旧版及备份保留。");
  state.exchanged = true;
  // Whatever fails from here on, the report of the exchange and the turn to the verify phase
  // included, is answered by the exchange back.
  rollingBackOnFailure(request, state, [&] {
    state.progress.finish();
    verifyBegins();
    verifyExchange(request, state);
  });
}

}  // namespace corvane
