#include "common/repair_error.h"
#include "common/settings.h"
#include "engine/archive_listing.h"
#include "engine/locations.h"
#include "engine/phases.h"
#include "engine/white_space.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "primitives/app_info.h"
#include "primitives/run.h"

namespace corvane {
namespace {

// The unpacked bundle must be the target application at the target version, carry an intact
// seal, and have a main executable built for exactly the package's processor.
void validateStagedBundle(const RunRequest& request, const std::string& bundle) {
  const Tools& tools = request.options.tools;
  const InfoDictionary info = appInfo(bundle);
  require(info.text("CFBundleShortVersionString") == targetVersion, "更新包版本不匹配。");

  run(tools.codesign, {"--verify", "--deep", "--strict", bundle});

  // Without a CFBundleExecutable the path names Contents/MacOS itself, which lipo rejects: that
  // runner failure, not the chip message, is what the operator reads.
  const std::string executable = child(bundle, "Contents/MacOS/" + info.text("CFBundleExecutable").value_or(""));
  const std::string architectures = trimWhiteSpace(run(tools.lipo, {"-archs", executable}));
  require(architectures == expectedArchitecture(request.job.package), "更新包芯片类型不匹配。");
}

}  // namespace

void stageBundle(const RunRequest& request, RunState& state) {
  const Tools& tools = request.options.tools;

  // The whole listing is checked before anything is extracted.
  // Listing and extraction each read the whole compressed archive: two halves of one step.
  state.progress.begin(ProgressStep::extracting, ProgressUnit::steps, 2);
  const std::string bundleName = archiveBundleName(run(tools.tar, {"-tzf", state.archive}));
  state.progress.advance(1);

  // Beside the installed bundle, so that both lie on one volume for the exchange; a directory
  // left there by anything else makes the creation fail rather than be reused.
  state.stagingDirectory =
      child(parentDirectory(request.job.application), ".corvane-upgrade-" + state.runIdentifier);
  platform::createDirectory(state.stagingDirectory, /*intermediate=*/false, 0700);
  run(tools.tar, {"-xzf", state.archive, "-C", state.stagingDirectory});

  // Named by the listing, not searched for on disk.
  state.stagedBundle = child(state.stagingDirectory, bundleName);
  state.progress.finish();
  state.progress.begin(ProgressStep::verifyingBundle, ProgressUnit::steps);
  validateStagedBundle(request, state.stagedBundle);
  state.progress.finish();
}

}  // namespace corvane
