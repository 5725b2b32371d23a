#include <algorithm>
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

// The other runs under the same backup root: each backup directory but `ownDirectory` that is a
// real directory (not a link), in the order the folder lists them, as its name and its path.
// Nothing is opened but the backup root; none when it cannot be read.
struct EarlierRun {
  std::string name;
  std::string directory;
};

std::vector<EarlierRun> earlierRuns(const Repair& job, const std::string& ownDirectory) {
  std::vector<EarlierRun> found;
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
    try {
      if (platform::kindOf(*entry) == platform::FileKind::directory) found.push_back({name, *entry});
    } catch (const SystemError&) {
    }
  }
  return found;
}

// Where a run keeps what its download received before it ended early: a hidden name in its
// backup directory, never the package's name. A later run continues from the longest one.
std::string partialName(const Package& package) { return "." + package.name + ".partial"; }
// In a run whose continued download failed its proof: the runs whose partial downloads it saw,
// one name a line. None of them is continued again.
std::string refusedPartialsName(const Package& package) { return "." + package.name + ".partial-refused"; }

struct EarlierPartial {
  std::string run;                // its backup directory's name
  std::string path;               // the partial body
  platform::FileIdentity identity;  // as the lookup saw it
  int64_t bytes = 0;
};

// What earlier runs under the same backup root left of a download of this package: in each other
// backup directory (a real directory, not a link), a regular, non-empty file of the partial name
// shorter than the catalogued size, unless a run's record of refused partials names its run. The
// refused records are read as files this program did not make; what cannot be read is passed
// over. `seen` receives the runs of every partial found, refused or not.
std::vector<EarlierPartial> earlierPartials(const Repair& job, const std::string& ownDirectory,
                                            std::vector<std::string>& seen) {
  std::vector<EarlierPartial> found;
  std::vector<std::string> refused;
  for (const auto& [name, directory] : earlierRuns(job, ownDirectory)) {
    try {
      const std::string record = child(directory, refusedPartialsName(job.package));
      if (platform::exists(record)) {
        if (const auto text = platform::readSmallFile(record, 1 << 16)) {
          for (std::size_t begin = 0, end; begin < text->size(); begin = end + 1) {
            end = std::min(text->find('\n', begin), text->size());
            refused.push_back(text->substr(begin, end - begin));
          }
        }
      }
    } catch (const SystemError&) {
    }
    try {
      const std::string partial = child(directory, partialName(job.package));
      const platform::FileStatus status = platform::statusOf(partial);
      seen.push_back(name);
      if (status.kind == platform::FileKind::regular && status.size > 0 && status.size < job.package.bytes)
        found.push_back({name, partial, status.identity, status.size});
    } catch (const SystemError&) {
    }
  }
  std::erase_if(found, [&](const EarlierPartial& partial) {
    return std::find(refused.begin(), refused.end(), partial.run) != refused.end();
  });
  std::stable_sort(found.begin(), found.end(),
                   [](const EarlierPartial& a, const EarlierPartial& b) { return a.bytes > b.bytes; });
  return found;
}

// Copies the longest partial download of an earlier run to `partial` in this run's backup
// directory, from the descriptor of the file the lookup saw (no link followed, no waiting, no
// more than it may hold), and returns how many bytes this run's partial holds then. Earlier
// runs' files are only read. A copy that fails leaves a shorter start of the same bytes, which
// the download continues from all the same; a candidate that cannot be opened gives way to the
// next.
int64_t continueEarlierPartial(const RunRequest& request, RunState& state, const std::string& partial,
                               std::vector<std::string>& seen) {
  const Package& package = request.job.package;
  for (const EarlierPartial& earlier : earlierPartials(request.job, state.backupDirectory, seen)) {
    try {
      platform::ReadableFile file(earlier.path, earlier.identity);
      state.log.say("续传：" + shownName(earlier.run) + " 留下已下载的 " + std::to_string(earlier.bytes) +
                    " 字节，复制到本次备份目录后接着下载");
      platform::copyFile(file, partial, package.bytes - 1);
      return platform::fileSize(partial);
    } catch (const SystemError& error) {
      state.log.say("续传未成功：" + operatorText(error));
      if (platform::exists(partial)) return platform::fileSize(partial);
    }
  }
  return 0;
}

// download() into state.archive on the run's own thread, which its progress calls and its reply
// come to as well: the counts go to the run's progress report and the figures of its log. The
// caller's own download observers, when set, hear every call after that.
// Returns whether the download continued an earlier run's partial one; `seen` receives the runs
// whose partial downloads the lookup found.
bool downloadReporting(const RunRequest& request, RunState& state, std::vector<std::string>& seen) {
  const Package& package = request.job.package;
  const std::string partial = child(state.backupDirectory, partialName(package));
  const int64_t from = continueEarlierPartial(request, state, partial, seen);
  int64_t received = from;
  bool restarted = false;
  std::optional<std::pair<long, std::string>> reply;
  DownloadOptions options = request.options.download;
  options.partial = partial;
  options.progress = [&, observer = request.options.download.progress](int64_t bytes, int64_t total) {
    if (bytes < received) {
      // The server sent the whole body instead of the rest.
      state.log.say("续传未被服务器接受：从头下载");
      restarted = true;
      state.progress.begin(ProgressStep::downloading, ProgressUnit::bytes, package.bytes);
    }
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

  if (from > 0) {
    state.log.say("续传：从第 " + std::to_string(from) + " 字节起请求其余部分");
    state.progress.beginResumed(from, package.bytes);
  } else {
    state.progress.begin(ProgressStep::downloading, ProgressUnit::bytes, package.bytes);
  }
  try {
    download(package, state.archive, options);
  } catch (const std::exception& error) {
    std::string kept;
    try {
      // The transfer may have written a little more after the last count it passed on.
      if (platform::exists(partial))
        kept = "已收到的 " + std::to_string(platform::fileSize(partial)) + " 字节保留为 " + shownName(partial);
    } catch (const SystemError&) {
    }
    sayHowItWent("未接受：" + operatorText(error) + kept);
    throw;
  }
  sayHowItWent("已接受，存为 " + shownName(state.archive));
  state.progress.finish();
  return from > 0 && !restarted;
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
  for (const auto& [name, directory] : earlierRuns(job, ownDirectory)) {
    const std::string archive = child(directory, job.package.name);
    try {
      if (platform::kindOf(archive) == platform::FileKind::regular && platform::fileSize(archive) == job.package.bytes)
        found.push_back({name, archive});
    } catch (const SystemError&) {
    }
  }
  return found;
}

// Gives this run the package an earlier run downloaded, when one of them holds it whole: each
// candidate is first proved where it lies, read only, and nothing is written from one that
// fails; one that passes is copied from the descriptor that proved it to a name of its own in
// this run's backup directory (".<package>.copy-from-<run>"), verified there exactly as a
// download is, and only then takes the archive's name. A copy that fails stays where it is, as
// everything the run writes does, and the next candidate is tried. Returns whether the archive
// is in place and verified. Earlier runs' files are only read.
bool reuseEarlierDownload(const RunRequest& request, RunState& state) {
  const Package& package = request.job.package;
  for (const auto& [run, earlier] : earlierDownloads(request.job, state.backupDirectory)) {
    state.log.say("复用：" + shownName(earlier) + " 与更新包大小一致，先在原处校验，通过后复制");
    const std::string copy = child(state.backupDirectory, "." + package.name + ".copy-from-" + run);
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
      if (copying) state.log.say("复用：未通过校验的副本留在 " + shownName(copy));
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
    std::vector<std::string> seen;
    const bool continued = downloadReporting(request, state, seen);
    state.progress.begin(ProgressStep::verifyingPackage, ProgressUnit::bytes, package.bytes);
    try {
      verifyKeepingTar(request, state, state.archive);
    } catch (const std::exception&) {
      // The earlier bytes may be what is wrong: no partial download seen now is continued
      // again, and the next run starts from nothing.
      if (continued) {
        std::string runs;
        for (const std::string& run : seen) runs += run + "\n";
        platform::writeFileAtomically(child(state.backupDirectory, refusedPartialsName(package)), runs);
        state.log.say("续传的更新包未通过校验：以后不再接着已有的部分下载");
      }
      throw;
    }
    state.progress.finish();
    return;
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
