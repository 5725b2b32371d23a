#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/repair_error.h"

#include "common/path_text.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "engine/archive_proof.h"
#include "engine/phases/phases.h"
#include "engine/room.h"
#include "package/download.h"
#include "package/package.h"
#include "platform/directory_walk.h"
#include "platform/file_system.h"
#include "primitives/inventory.h"

namespace corvane {
namespace {

// download() into state.archive on the run's own thread, which its progress calls and its reply
// come to as well: the counts go to the run's progress report and the figures of its log. The
// caller's own download observers, when set, hear every call after that.
void downloadReporting(const RunRequest& request, RunState& state) {
  const Package& package = request.job.package;
  int64_t received = 0;
  std::optional<std::pair<long, std::string>> reply;
  DownloadOptions options = request.options.download;
  options.progress = [&, observer = request.options.download.progress](int64_t bytes, int64_t total) {
    received = bytes;
    state.progress.advance(bytes);
    if (observer) observer(bytes, total);
  };
  options.replied = [&, observer = request.options.download.replied](long status, const std::string& location) {
    reply.emplace(status, location);
    if (observer) observer(status, location);
  };
  const std::string location = downloadLocation(package, options.publicBase);
  state.log.say("下载：" + location + "（应为 " + std::to_string(package.bytes) + " 字节）");
  const auto started = std::chrono::steady_clock::now();
  // What the account says of the transfer, whichever way it ended.
  const auto sayHowItWent = [&](const std::string& outcome) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char figures[96];
    std::snprintf(figures, sizeof figures, "收到 %lld 字节，用时 %.3f 秒，%.0f 字节/秒", static_cast<long long>(received),
                  seconds, seconds > 0 ? static_cast<double>(received) / seconds : 0.0);
    state.log.say("下载结束：" +
                  (reply ? "状态 " + std::to_string(reply->first) + "，最终位置 " + shownName(reply->second) + "；"
                         : std::string("没有收到响应；")) +
                  figures + "；" + outcome);
  };

  state.progress.begin(ProgressStep::downloading, ProgressUnit::bytes, package.bytes);
  try {
    download(package, state.archive, options);
  } catch (const std::exception& error) {
    sayHowItWent("未接受：" + operatorText(error));
    throw;
  }
  sayHowItWent("已接受，存为 " + shownName(state.archive));
  state.progress.finish();
}

// Proves the archive at `archive` as verifyPackage does and keeps its tar stream for staging
// (proveKeepingTar), within the backup volume's room beyond the margin. The proof that counts
// is made here, once the backup is complete: of a given archive, the backup's early read is
// taken when the archive is, by its stamp, unchanged since that read began, else the archive is
// proved again now, every byte read again piece by piece on many threads against the pieces that
// read proved (its kept stream, of those very bytes, is then still theirs); a failure of that
// read decides nothing. The log tells what became of the stream. Throws only what verifyPackage
// throws.
void verifyKeepingTar(const RunRequest& request, RunState& state, const std::string& archive,
                      EarlyArchiveRead* earlyRead = nullptr) {
  const Package& package = request.job.package;
  const auto proveNow = [&] {
    return proveKeepingTar(package, archive, state.backupDirectory,
                           roomBeyondMargin(state.backupDirectory, request.options.freeSpace));
  };
  ProvedArchive proved;
  if (!earlyRead) {
    proved = proveNow();
  } else {
    try {
      proved = earlyRead->wait();
    } catch (...) {
      state.log.say("备份期间预读更新包未成功：" + operatorText(std::current_exception()) + "备份完成后重新校验。");
    }
    if (!proved.file) {
      proved = proveNow();
    } else if (unchangedSinceProof(proved, archive)) {
      state.log.say("备份完成后更新包仍是备份期间校验的那个文件，大小、修改时间和状态变更时间都与校验时相同，沿用那次校验。");
    } else {
      const unsigned threads = request.options.hashingThreads ? request.options.hashingThreads : hashingThreads();
      proved.file = openVerifiedPackage(package, archive, proved.pieces, threads);
      state.log.say("备份完成后重新校验更新包：与备份期间读到的内容一致。");
    }
  }
  state.log.say(proved.account);
  state.provedArchive = std::move(proved);
}

// What earlier runs under the same backup root downloaded of this package: in each other
// backup directory (a real directory, not a link), a regular file of the package's name and
// exactly its catalogued size. In the order the folder lists them; what cannot be read is passed
// over. Nothing is opened but the backup root.
struct EarlierDownload {
  std::string run;      // its backup directory's name
  std::string archive;  // the file
};

std::vector<EarlierDownload> earlierDownloads(const Repair& job, const std::string& ownDirectory) {
  std::vector<EarlierDownload> found;
  std::optional<platform::DirectoryWalk> walk;
  try {
    walk.emplace(job.backupRoot);
  } catch (const SystemError&) {
    return found;
  }
  while (const std::optional<std::string> entry = walk->next()) {
    walk->skipDescendants();
    const std::string name = entry->substr(walk->rootPrefix().size());
    if (!name.starts_with("backup-") || *entry == ownDirectory) continue;
    const std::string archive = child(*entry, job.package.name);
    try {
      if (platform::kindOf(*entry) == platform::FileKind::directory &&
          platform::kindOf(archive) == platform::FileKind::regular &&
          platform::fileSize(archive) == job.package.bytes)
        found.push_back({name, archive});
    } catch (const SystemError&) {
    }
  }
  return found;
}

// Gives this run the package an earlier run downloaded, when one of them holds it whole: each
// candidate is first proved where it lies, read only, and nothing is written from one that
// fails; one that passes is copied from the descriptor that proved it to a temporary name in
// this run's backup directory, verified there exactly as a download is, and only then takes the
// archive's name. A copy that fails is removed, as a download's temporary file is, and the next
// candidate is tried. Returns whether the archive is in place and verified. Earlier runs' files
// are only read.
bool reuseEarlierDownload(const RunRequest& request, RunState& state) {
  const Package& package = request.job.package;
  const std::string copy = child(state.backupDirectory, "." + package.name + ".copy");
  for (const auto& [run, earlier] : earlierDownloads(request.job, state.backupDirectory)) {
    state.log.say("复用：" + shownName(earlier) + " 与更新包大小一致，先在原处校验，通过后复制");
    bool copying = false;
    try {
      state.progress.beginReuse(run, package.bytes);
      const std::unique_ptr<platform::ReadableFile> proved = openVerifiedPackage(package, earlier);
      proved->rewind();
      copying = true;
      platform::copyFile(*proved, copy, package.bytes);
      state.progress.finish();
      state.progress.begin(ProgressStep::verifyingPackage, ProgressUnit::bytes, package.bytes);
      verifyKeepingTar(request, state, copy);
      platform::moveNoReplace(copy, state.archive);
      state.progress.finish();
      state.log.say("复用：更新包取自 " + shownName(run) + "，已校验，存为 " + shownName(state.archive) + "；不再下载");
      return true;
    } catch (const std::exception& error) {
      state.provedArchive = {};
      state.log.say("复用未成功：" + operatorText(error));
      if (!copying) continue;
      try {
        platform::removeFile(copy);
      } catch (const SystemError&) {
      }
    }
  }
  return false;
}

}  // namespace

void obtainPackage(const RunRequest& request, RunState& state, EarlyArchiveRead* earlyRead) {
  const Package& package = request.job.package;
  if (request.archive) {
    // Installed where it lies: neither copied nor moved into the backup directory. Its proof
    // began beside the backup's copies.
    state.archive = *request.archive;
  } else {
    state.archive = child(state.backupDirectory, package.name);
    if (reuseEarlierDownload(request, state)) return;
    downloadReporting(request, state);
  }
  state.progress.begin(ProgressStep::verifyingPackage, ProgressUnit::bytes, package.bytes);
  verifyKeepingTar(request, state, state.archive, earlyRead);
  state.progress.finish();
}

void backupAndObtainPackage(const RunRequest& request, RunState& state, const std::function<void()>& packageBegins) {
  std::optional<EarlyArchiveRead> earlyRead;
  backup(request, state, earlyRead);
  packageBegins();
  obtainPackage(request, state, earlyRead ? &*earlyRead : nullptr);
}

}  // namespace corvane
