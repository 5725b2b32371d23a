#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/settings.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "engine/archive_listing.h"
#include "engine/archive_proof.h"
#include "engine/phases.h"
#include "engine/room.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "primitives/app_info.h"
#include "primitives/run.h"
#include "primitives/white_space.h"

namespace corvane {
namespace {

// The unpacked bundle must be the target application at the target version, carry an intact
// seal, and have a main executable built for exactly the package's processor.
void validateStagedBundle(const RunRequest& request, const std::string& bundle) {
  const Tools& tools = request.options.tools;
  const InfoDictionary info = appInfo(bundle);
  require(info.text("CFBundleShortVersionString") == targetVersion, "更新包版本不匹配。");

  run(tools.codesign, {"--verify", "--deep", "--strict", bundle});

  // The executable checked is the one the success alert's button starts: a bundle that names
  // none the launch would start is not a bundle to install.
  const std::optional<std::string> executable = mainExecutable(bundle, info);
  require(executable.has_value(), "更新包应用结构无效。");
  const std::string architectures = trimWhiteSpace(run(tools.lipo, {"-archs", *executable}));
  require(architectures == expectedArchitecture(request.job.package), "更新包芯片类型不匹配。");
}

// Fails unless the file system of `applications` has strictly more room than the unpacked
// bundle and the margin together, the backup's rule.
void requireRoomToUnpack(const RunRequest& request, const std::string& applications, int64_t unpackedBytes) {
  requireRoom(applications, {unpackedBytes}, request.options.freeSpace,
              "应用所在磁盘空间不足，无法解压更新包；请释放空间后重试。");
}

// lstat's kind, and `other` when nothing can be found there.
platform::FileKind kindWithoutFollowing(const std::string& path) {
  try {
    return platform::kindOf(path);
  } catch (const SystemError&) {
    return platform::FileKind::other;
  }
}

}  // namespace

void stageBundle(const RunRequest& request, RunState& state) {
  const Tools& tools = request.options.tools;

  // The whole listing is checked before anything is extracted: names, kinds, mode bits and sizes
  // come from this one verbose listing, names quoted so that each is read back exactly. Both
  // read the bytes the package phase proved, on tar's stdin: the tar stream it decompressed from
  // them when it kept one, else the archive through gunzip from the descriptor that proved it,
  // hashed again as tar reads it. Listing and extraction: two halves of one step.
  state.progress.begin(ProgressStep::extracting, ProgressUnit::steps, 2);
  const std::string decompressor = state.provedArchive.tar ? "" : tools.gunzip;
  const auto tarOnProvedBytes = [&](const std::vector<std::string>& arguments) {
    return runTarOnProvedBytes(request.job.package, state.provedArchive, tools.tar, arguments);
  };
  const ArchiveListing listing = checkedListing(tarOnProvedBytes(listingArguments("-", decompressor)));
  state.progress.advance(1);

  // Beside the installed bundle, so that both lie on one volume for the exchange; a directory
  // left there by anything else makes the creation fail rather than be reused. Not created when
  // the volume lacks room: a refused run leaves nothing beside the application.
  const std::string applications = parentDirectory(request.job.application);
  requireRoomToUnpack(request, applications, listing.unpackedBytes);
  state.stagingDirectory = child(applications, ".corvane-upgrade-" + state.runIdentifier);
  platform::createDirectory(state.stagingDirectory, /*intermediate=*/false, 0700);
  // The disk writes what tar unpacks while it unpacks, so that the flush below finds little left.
  platform::BackgroundWriteback writeback(state.stagingDirectory);
  // As root too: the files belong to this user and take no mode bits beyond the umask's, the
  // set-ID bits never (the listing refused them and every device and FIFO already).
  tarOnProvedBytes(extractionArguments("-", state.stagingDirectory, decompressor));
  writeback.filled();

  // Named by the listing, not searched for on disk; a real directory, not a link to one, before
  // anything in it is read.
  state.stagedBundle = child(state.stagingDirectory, listing.bundleName);
  require(kindWithoutFollowing(state.stagedBundle) == platform::FileKind::directory, "更新包应用结构无效。");
  state.progress.finish();
  state.progress.begin(ProgressStep::verifyingBundle, ProgressUnit::steps);
  validateStagedBundle(request, state.stagedBundle);

  // The exchange must not install files whose contents are still only in memory. They go to
  // disk here, before the recheck, so that nothing but its status call lies between the
  // recheck and the exchange.
  writeback.wait();
  platform::syncTree(state.stagedBundle);
  state.log.say("新版应用已写入磁盘：" + shownName(state.stagedBundle));
  state.progress.finish();
}

}  // namespace corvane
