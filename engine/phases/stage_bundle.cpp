#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/settings.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "engine/archive_listing.h"
#include "engine/archive_proof.h"
#include "engine/phases/phases.h"
#include "engine/room.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "primitives/app_info.h"
#include "primitives/run.h"
#include "primitives/white_space.h"

namespace corvane {
namespace {

// The unpacked bundle, reached at `bundle` by this process and at `relative` from `staging` by
// the tools, which start in that held directory: it must be the target application at the
// target version, carry an intact seal, and have a main executable built for exactly the
// package's processor.
void validateStagedBundle(const RunRequest& request, const std::string& bundle, const std::string& relative,
                          const platform::HeldDirectory& staging) {
  const Tools& tools = request.options.tools;
  const InfoDictionary info = appInfo(bundle);
  require(info.text("CFBundleShortVersionString") == targetVersion, "更新包版本不匹配。");

  run(tools.codesign, {"--verify", "--deep", "--strict", relative}, -1, staging.descriptor());

  // The executable checked is the one the success alert's button starts: a bundle that names
  // none the launch would start is not a bundle to install.
  const std::optional<std::string> executable = mainExecutable(relative, info);
  require(executable.has_value(), "更新包应用结构无效。");
  const std::string architectures = trimWhiteSpace(run(tools.lipo, {"-archs", *executable}, -1, staging.descriptor()));
  require(architectures == expectedArchitecture(request.job.package), "更新包芯片类型不匹配。");
}

// Fails unless the file system of `applications` has strictly more room than the unpacked
// bundle and the margin together, the backup's rule.
void requireRoomToUnpack(const RunRequest& request, const std::string& applications, int64_t unpackedBytes) {
  requireRoom(applications, {unpackedBytes}, request.options.freeSpace,
              "应用所在磁盘空间不足，无法解压更新包；请释放空间后重试。");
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
  const TarDialect& tar = *tools.tarDialect;
  const auto tarOnProvedBytes = [&](const std::vector<std::string>& arguments, int workingDirectory = -1) {
    return runTarOnProvedBytes(request.job.package, state.provedArchive, tools.tar, arguments, workingDirectory);
  };
  const ArchiveListing listing = checkedListing(tarOnProvedBytes(tar.listingArguments("-", decompressor)), tar);
  state.progress.advance(1);

  // Beside the installed bundle, so that both lie on one volume for the exchange; a directory
  // left there by anything else makes the creation fail rather than be reused. Not created when
  // the volume lacks room: a refused run leaves nothing beside the application. The folder
  // that holds the application may be writable by others, who may rename or replace what is
  // in it: from its creation on the staging directory is reached only through its descriptor,
  // by this process and by the tools, which start in it.
  const std::string applications = parentDirectory(request.job.application);
  requireRoomToUnpack(request, applications, listing.unpackedBytes);
  const std::string stagingName = ".corvane-upgrade-" + state.runIdentifier;
  state.stagingDirectory = child(applications, stagingName);
  try {
    state.applications = platform::HeldDirectory::open(applications);
  } catch (const SystemError& error) {
    // What keeps the staging directory from being made.
    throw SystemError("创建文件夹", state.stagingDirectory, error.errnum());
  }
  state.staging = state.applications->createDirectory(stagingName, 0700);
  const platform::HeldDirectory& staging = *state.staging;
  // The tools below start in it and are given paths relative to it.
  state.log.say("暂存目录：" + shownName(state.stagingDirectory) + "（tar、codesign、lipo 在其中运行）");
  // This process reaches the staged bundle through the held directory; the operator reads of
  // it by its name.
  const auto named = [&](const auto& step) {
    try {
      step();
    } catch (const SystemError& error) {
      throw error.renamed(staging.reachedPath(), state.stagingDirectory);
    }
  };
  // The disk writes what tar unpacks while it unpacks, so that the flush below finds little left.
  // Only a hint, which reads nothing, trusts nothing and follows no link, so it goes by the
  // name: through the held directory's /proc path each of its passes' opens costs twice as much
  // (0.15 s more staging for 3,000 files). The flush below, which the exchange relies on, goes
  // through the held directory.
  platform::BackgroundWriteback writeback(state.stagingDirectory);
  // Into the held directory itself ("-C ."). As root too, the files take the modes the listing
  // allowed, whatever the umask, and belong to this user, the set-ID bits never (the listing
  // refused them and every device and FIFO already).
  tarOnProvedBytes(tar.extractionArguments("-", ".", decompressor), staging.descriptor());
  writeback.filled();

  // Named by the listing, not searched for on disk; a real directory, not a link to one, before
  // anything in it is read.
  state.stagedBundle = child(state.stagingDirectory, listing.bundleName);
  const std::string bundle = child(staging.reachedPath(), listing.bundleName);
  const platform::FileStatus staged = [&] {
    try {
      return staging.statusOf(listing.bundleName);
    } catch (const SystemError&) {
      return platform::FileStatus{platform::FileKind::other, {}, 0};
    }
  }();
  require(staged.kind == platform::FileKind::directory, "更新包应用结构无效。");
  state.provedBundle = staged.identity;
  // Run as root, the new bundle is the customer's as the one it replaces was, not root's.
  if (platform::runningAsRoot()) {
    const platform::FileOwner owner = platform::ownerOf(request.job.application);
    if (owner != platform::ownerOf(bundle)) named([&] { platform::changeOwnerOfTree(bundle, owner); });
  }
  state.progress.finish();
  state.progress.begin(ProgressStep::verifyingBundle, ProgressUnit::steps);
  named([&] { validateStagedBundle(request, bundle, listing.bundleName, staging); });

  // The exchange must not install files whose contents are still only in memory. They go to
  // disk here, before the recheck, so that nothing but its status call lies between the
  // recheck and the exchange.
  writeback.wait();
  named([&] { platform::syncTree(bundle); });
  state.log.say("新版应用已写入磁盘：" + shownName(state.stagedBundle));
  state.progress.finish();
}

}  // namespace corvane
