#include "engine/repair.h"

#include "engine/phases.h"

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
    {"staging", stageBundle},     // the new bundle unpacked beside the old one, validated
    {"re-check", recheck},        // nothing changed since the backup
    {"commit", commit},           // the two bundles exchanged
    {"verify", verifyOrRollBack}, // the new bundle and the data proved, or the old bundle back
    {"record", recordResult},     // result.json, final status
};

}  // namespace

std::string Repair::perform(const std::optional<std::string>& archive, bool faultBeforeCommit,
                            bool faultAfterCommit, const EngineOptions& options) const {
  const RunRequest request{*this, archive, faultBeforeCommit, faultAfterCommit, options};
  RunState state;
  state.progress =
      ProgressReporter(progress, progressWeights(package, !archive), InventoryOptions{options.hashingThreads});
  for (const Phase& phase : phases) {
    if (options.phaseBegins) options.phaseBegins(phase.name);
    phase.run(request, state);
  }
  return state.backupDirectory;
}

}  // namespace corvane
