#include <exception>
#include <memory>

#include "common/repair_error.h"
#include "engine/locations.h"
#include "engine/phases.h"
#include "platform/file_system.h"
#include "platform/stop_signals.h"
#include "engine/progress.h"
#include "primitives/run.h"

namespace corvane {
namespace {

// The one move of both the commit and the rollback: the directory entries at the selected
// location and at the staged bundle location trade their objects in a single atomic step, so
// any other process sees the old or the new bundle there, never a half or an empty name.
//   true:  they traded places. After the commit call the new bundle is installed and the old
//          one lies in the staging directory (Swapped); after the rollback call the old bundle
//          is back in place and the new one staged again (Rolled back).
//   false: nothing changed. The commit call leaves both as staged; the rollback call leaves
//          the new bundle installed (Rollback failed).
bool exchangeBundles(const RunRequest& request, const RunState& state) {
  const std::string& application = request.job.application;
  const auto& seam = request.options.exchange;
  return seam ? seam(application, state.stagedBundle) : platform::exchange(application, state.stagedBundle);
}

// After a trade, both directories that hold the bundles are flushed, so that the arrangement
// survives a power loss. The application's directory is one of the customer's folders, which
// may be a link (a linked ~/Applications on another disk): it is flushed where it really is.
// The staging directory is the run's own and is flushed only as itself, never through a link.
// Throws the flush's SystemError.
void flushExchange(const RunRequest& request, const RunState& state) {
  platform::syncDirectory(platform::resolvedPath(parentDirectory(request.job.application)));
  platform::syncDirectory(state.stagingDirectory);
}

}  // namespace

void commit(const RunRequest& request, RunState& state) {
  state.progress.begin(ProgressStep::committing, ProgressUnit::steps);
  // A polite stop from here on would come between the exchange and its verification or its
  // undoing; it waits until verifyOrRollBack is done (or, when nothing was exchanged, until now).
  auto held = std::make_unique<platform::HeldStopSignals>();
  require(exchangeBundles(request, state), "无法原子替换应用，旧版及备份保留。");
  state.exchanged = true;
  state.stopSignalsHeld = std::move(held);
  state.progress.finish();
}

void verifyOrRollBack(const RunRequest& request, RunState& state) {
  const Repair& job = request.job;
  // Whichever way this ends, the stop signals held since the exchange go through then.
  const std::unique_ptr<platform::HeldStopSignals> held = std::move(state.stopSignalsHeld);
  // The first failure after the exchange is held back until the old bundle is in place again.
  // The exchange's own flush is the first thing that can fail once the bundles have traded.
  std::exception_ptr pending;
  try {
    flushExchange(request, state);
    // Counted in the data directory's files: the signature check reports nothing until it ends.
    state.progress.beginTrees(ProgressStep::verifyingResult, state.dataSize);
    require(!request.faultAfterCommit, "TEST: after commit");
    run(request.options.tools.codesign, {"--verify", "--deep", "--strict", job.application});
    require(inventoryReporting(job.data, state.progress) == state.dataManifest, "数据发生意外变化。");
    state.progress.finish();
  } catch (...) {
    pending = std::current_exception();
  }
  if (!pending) return;

  // Tried once; the restored bundle is the one that was installed before and is not verified.
  // The operator is told the first failure: one of this flush comes after it and is dropped.
  require(exchangeBundles(request, state), "自动恢复旧版失败，请保留备份并联系售后。");
  state.exchanged = false;
  try {
    flushExchange(request, state);
  } catch (...) {
  }
  std::rethrow_exception(pending);
}

}  // namespace corvane
