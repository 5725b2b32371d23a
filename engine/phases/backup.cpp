#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/utf8.h"
#include "engine/json_record.h"
#include "engine/phases/phases.h"
#include "engine/room.h"
#include "platform/file_system.h"
#include "platform/uuid.h"
#include "primitives/disk_usage.h"
#include "primitives/run.h"

namespace corvane {
namespace {

// Fails unless the backup root's file system has strictly more room than both trees take on
// disk, the package and the margin together. Returns what is left beyond all of that.
int64_t requireRoomForBackup(const RunRequest& request) {
  const Repair& job = request.job;
  const Tools& tools = request.options.tools;
  // A braced list is evaluated left to right: the data directory is measured first.
  return requireRoom(job.backupRoot,
                     {allocated(tools.du, job.data), allocated(tools.du, job.application), job.package.bytes},
                     request.options.freeSpace, "磁盘空间不足，无法保证完整备份；请释放空间后重试。");
}

}  // namespace

void backup(const RunRequest& request, RunState& state, std::optional<EarlyArchiveRead>& earlyRead) {
  const Repair& job = request.job;
  const Tools& tools = request.options.tools;

  state.runIdentifier = platform::randomUUID();
  state.backupDirectory = child(job.backupRoot, "backup-" + state.runIdentifier);
  platform::createDirectory(state.backupDirectory, /*intermediate=*/false, 0700);
  state.log.open(child(state.backupDirectory, "repair.log"));
  if (!state.log.path().empty() && request.options.logOpened) request.options.logOpened(state.log.path());
  state.log.say("运行标识：" + state.runIdentifier + "；备份文件夹：" + shownName(state.backupDirectory));
  // A given archive is read beside the backup's walks and copies: proved, then its tar stream
  // decompressed ahead, once the space check has granted it room. The package phase decides once
  // the backup is complete.
  if (request.archive) earlyRead.emplace(job.package, *request.archive, state.backupDirectory);

  // Taken before any copy exists and never refreshed: each copy is proved against its tree as
  // it was, and the checks around the exchange compare the live trees with these again.
  // These walks also learn the trees' sizes, the totals of every later walk.
  ProgressReporter& progress = state.progress;
  progress.beginTrees(ProgressStep::readingTrees, std::nullopt);
  state.dataManifest = inventoryReporting(job.data, request.walks(), progress, &state.dataSize);
  state.applicationManifest = inventoryReporting(job.application, request.walks(), progress, &state.applicationSize);
  progress.treesMeasured(state.dataSize, state.applicationSize);
  progress.finish();

  // Before the first byte is copied, so that a full volume stops the run with the backup
  // directory still empty.
  progress.begin(ProgressStep::measuring, ProgressUnit::steps);
  const int64_t roomLeft = requireRoomForBackup(request);
  progress.finish();
  // The stream a given archive's early read decompresses takes at most what the backup leaves
  // of the volume's room.
  if (earlyRead) earlyRead->grantRoom(roomLeft);
  job.status("正在备份本机数据和旧版应用……");

  // Copies a tree into the backup directory and proves the copy against the tree's manifest. A
  // copy is made in a child process, which reports nothing until it ends.
  const auto copyAndProve = [&](const std::string& source, const std::string& name, ProgressStep copying,
                                ProgressStep proving, const TreeSize& size, const Manifest& manifest,
                                const std::string& mismatch) {
    const std::string copy = child(state.backupDirectory, name);
    progress.begin(copying, ProgressUnit::bytes, size.bytes);
    run(tools.ditto, {source, copy});
    progress.finish();
    progress.beginTrees(proving, size);
    require(inventoryReporting(copy, request.walks(), progress) == manifest, mismatch);
    progress.finish();
  };
  if (platform::exists(job.data))
    copyAndProve(job.data, "data", ProgressStep::copyingData, ProgressStep::verifyingDataCopy, state.dataSize,
                 state.dataManifest, "数据备份校验未通过，已停止。");
  copyAndProve(job.application, "application.app", ProgressStep::copyingApplication,
               ProgressStep::verifyingApplicationCopy, state.applicationSize, state.applicationManifest,
               "旧版应用备份校验未通过，已停止。");

  writeJsonRecord(child(state.backupDirectory, "data-sha256.json"), nlohmann::json(state.dataManifest),
                  /*pretty=*/false);
  job.status("备份完成，正在下载并校验官网 21.8.3……");
}

}  // namespace corvane
