#include <exception>
#include <functional>

#include "common/path_text.h"
#include "common/repair_error.h"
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

// The checks after the exchange: the exchange flushed to disk, the faultAfterCommit switch, then
// the installed bundle's seal and the data directory against its manifest, both at once. The
// failure thrown is the first of them in that order, as if one came after the other.
void verifyExchange(const RunRequest& request, RunState& state) {
  const Repair& job = request.job;
  // The exchange's own flush is the first thing that can fail once the bundles have traded.
  flushExchange(request, state);
  // Counted in the data directory's files: the signature check reports nothing until it ends.
  state.progress.beginTrees(ProgressStep::verifyingResult, state.dataSize);
  require(!request.faultAfterCommit, "TEST: after commit");
  // The seal is checked on a thread of its own; the inventory and its progress stay on this one.
  BackgroundRun seal(request.options.tools.codesign, {"--verify", "--deep", "--strict", job.application});
  bool dataUnchanged = false;
  std::exception_ptr dataFailure;
  try {
    dataUnchanged = inventoryReporting(job.data, state.progress) == state.dataManifest;
  } catch (...) {
    dataFailure = std::current_exception();
  }
  seal.wait();
  if (dataFailure) std::rethrow_exception(dataFailure);
  require(dataUnchanged, "数据发生意外变化。");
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
    flushExchange(request, state);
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
