#include "primitives/inventory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/repair_error.h"
#include "hashing/sha256_lanes.h"
#include "common/utf8.h"
#include "common/system_error.h"
#include "common/worker_pool.h"
#include "platform/directory_walk.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "primitives/digest.h"

namespace corvane {

namespace {

using platform::DirectoryWalk;
using platform::FileKind;

constexpr unsigned fewestThreads = 4;
// Walked files not yet taken by a thread, per thread: enough that the threads still have work
// for a while when the walk, waiting for room, is woken late, few enough that the walk never
// runs far ahead of the hashing.
constexpr size_t pendingPerThread = 16;
// How often the caller reports the bytes hashed while it waits for the threads.
constexpr std::chrono::milliseconds reportInterval{50};

[[noreturn]] void specialEntry(const std::string& key) {
  throw RepairError("数据中存在特殊文件，已停止：" + shownName(key));
}

// What the walk itself records for the entry at `path`, looked at in the folder the walk listed
// it in: "directory", "link:" + target (and the
// walk told not to go below it), or nothing for a regular file, whose digest is taken apart and
// whose status is left in `file`. Throws for any other kind of entry, and the platform's error
// when the entry's kind or a link's target cannot be read.
std::optional<std::string> walkedValue(DirectoryWalk& walk, const std::string& path, const std::string& key,
                                       platform::FileStatus& file, const InventoryOptions& options) {
  const platform::FileStatus status = walk.status();
  file = status;
  switch (status.kind) {
    case FileKind::symlink: {
      if (options.beforeReading) options.beforeReading(path);
      std::string value = "link:" + walk.readLink();
      walk.skipDescendants();
      return value;
    }
    case FileKind::regular:
      return std::nullopt;
    case FileKind::directory:
      return "directory";
    case FileKind::other:
      break;
  }
  specialEntry(key);
}

// The regular file that the walk saw at `path` as `file`, opened to be hashed. What is opened
// must be that very file, since the tree may change meanwhile: a special file put in its place
// stops the inventory as one the walk met, anything else there (a link, another file) fails as
// the platform's RefusedFile, and nothing is read from either.
std::unique_ptr<platform::ReadableFile> openWalkedFile(const std::string& path, const std::string& key,
                                                       platform::FileIdentity file, const InventoryOptions& options) {
  if (options.beforeOpening) options.beforeOpening(path);
  try {
    return std::make_unique<platform::ReadableFile>(path, file);
  } catch (const platform::RefusedFile& refused) {
    if (refused.found() == FileKind::other) specialEntry(key);
    throw;
  }
}

// Digesters for the threads that hash, each holding its chunk: taken for one file and given
// back, so that there are never more than threads hashing at once.
class Digesters {
 public:
  explicit Digesters(FileDigester::Batching batching) : batching_(batching) {}

  std::unique_ptr<FileDigester> take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique<FileDigester>(batching_);
    std::unique_ptr<FileDigester> digester = std::move(spare_.back());
    spare_.pop_back();
    return digester;
  }
  void giveBack(std::unique_ptr<FileDigester> digester) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(digester));
  }

 private:
  const FileDigester::Batching batching_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<FileDigester>> spare_;
};

// Thrown from a chunk of a file whose digest no longer counts, to stop hashing it.
struct Abandoned : std::exception {
  const char* what() const noexcept override { return "digest abandoned"; }
};

// A regular file the walk met, to be hashed.
struct WalkedFile {
  std::string path;
  std::string key;
  platform::FileIdentity identity;
};

bool sideBySide(const InventoryOptions& options) {
  return options.sideBySide.value_or(Sha256Lanes::worthwhile());
}

// Consecutive small files hashed as one piece of the pool: a piece per file of a few kilobytes
// costs the threads more in handing over than in hashing. Where files are hashed side by side,
// the runs are the batch's own, longer ones.
FileRuns<WalkedFile> fileRuns(bool sideBySide) {
  if (sideBySide) return {Sha256Batch::runFiles, Sha256Batch::runBytes};
  return {16, int64_t{1} << 20};
}

// The walk on the caller's thread; the regular files hashed by the pool in runs of consecutive
// files, on the caller's thread as the walk reaches them when there is one thread, else on the
// pool's threads while the walk goes on. Within a run the files are opened in walk order, hashed
// side by side where the processor makes that faster, and the failure of the earliest that fails
// ends it, so the failure kept is still the walk's first. The manifest and the
// progress reports are the caller's thread's.
Manifest walkHashing(DirectoryWalk& walk, const InventoryProgress& progress, const InventoryOptions& options,
                     unsigned threads) {
  const size_t prefixLength = walk.rootPrefix().size();
  const bool inlineHashing = threads == 1;
  Manifest manifest;
  int64_t entries = 0;
  std::atomic<int64_t> bytes{0};
  int64_t reportedEntries = -1;
  int64_t reportedBytes = -1;
  // Before the pool, which outlives nothing its threads use.
  Digesters digesters(sideBySide(options) ? FileDigester::Batching::sideBySide : FileDigester::Batching::oneByOne);
  std::optional<WorkerPool> pool;
  const auto report = [&] {
    if (!progress || pool->failed()) return;
    const int64_t hashed = bytes.load(std::memory_order_relaxed);
    if (entries == reportedEntries && hashed == reportedBytes) return;
    reportedEntries = entries;
    reportedBytes = hashed;
    progress(entries, hashed);
  };
  pool.emplace(WorkerPool::Options{
      .threads = threads, .pendingPerThread = pendingPerThread, .tick = reportInterval, .whileWaiting = report});

  FileRuns<WalkedFile> runs = fileRuns(sideBySide(options));
  const auto submit = [&](std::vector<WalkedFile>&& run) {
    auto files = std::make_shared<std::vector<WalkedFile>>(std::move(run));
    auto digests = std::make_shared<std::vector<std::string>>();
    pool->submit(
        [&, files, digests](const WorkerPool::Token& token) {
          std::unique_ptr<FileDigester> digester = digesters.take();
          *digests = digester->digestAll(
              files->size(),
              [&](std::size_t i) {
                const WalkedFile& file = (*files)[i];
                return openWalkedFile(file.path, file.key, file.identity, options);
              },
              [&](int64_t chunk) {
                bytes.fetch_add(chunk, std::memory_order_relaxed);
                if (inlineHashing) report();
                if (!token.wanted()) throw Abandoned{};
              });
          digesters.giveBack(std::move(digester));
        },
        [&, files, digests] {
          for (std::size_t i = 0; i < files->size(); ++i) {
            manifest.emplace(std::move((*files)[i].key), std::move((*digests)[i]));
            ++entries;
          }
          if (inlineHashing) report();
        });
  };

  while (!pool->failed()) {
    std::optional<std::string> path = walk.next();
    if (!path) break;
    std::string key = path->substr(prefixLength);
    std::optional<std::string> value;
    platform::FileStatus file{};
    try {
      value = walkedValue(walk, *path, key, file, options);
    } catch (...) {
      // Nothing after this entry can count; a file before it may still fail first.
      runs.close(submit);
      pool->fail(std::current_exception());
      break;
    }
    if (value) {
      manifest.emplace(std::move(key), std::move(*value));
      ++entries;
      report();
      continue;
    }
    runs.add({std::move(*path), std::move(key), file.identity}, file.size, submit);
  }
  if (!pool->failed()) runs.close(submit);
  pool->finish();
  report();
  return manifest;
}

}  // namespace

// One hashing thread per processor beside the walk's was measured slower than one fewer
// (bench/NOTES.md): the walk then contends with the hashing.
unsigned hashingThreads() { return std::max(platform::usableProcessors() - 1, fewestThreads); }

Manifest inventory(const std::string& root, const InventoryProgress& progress, const InventoryOptions& options) {
  // The existence test follows a final link, so a dangling root describes an empty tree.
  if (!platform::exists(root)) return {};
  if (options.beforeReading) options.beforeReading(root);
  require(platform::kindOf(root) == FileKind::directory, "数据目录不是普通文件夹，已停止。");

  std::optional<DirectoryWalk> walk;
  try {
    walk.emplace(root);
  } catch (const SystemError&) {
    throw RepairError("无法检查数据目录。");
  }

  const unsigned threads = options.threads != 0 ? options.threads : hashingThreads();
  Manifest manifest = walkHashing(*walk, progress, options, threads);
  // The walk stops at its first error; that error, not a partial manifest, is the answer.
  if (walk->error()) throw *walk->error();
  return manifest;
}

}  // namespace corvane
