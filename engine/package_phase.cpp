#include "engine/locations.h"
#include "engine/phases.h"
#include "package/download.h"
#include "package/package.h"

namespace corvane {

void obtainPackage(const RunRequest& request, RunState& state) {
  const Package& package = request.job.package;
  if (request.archive) {
    // Installed where it lies: neither copied nor moved into the backup directory.
    state.archive = *request.archive;
  } else {
    state.archive = child(state.backupDirectory, package.name);
    download(package, state.archive, request.options.download);
  }
  verifyPackage(package, state.archive);
}

}  // namespace corvane
