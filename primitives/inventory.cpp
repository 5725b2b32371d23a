#include "primitives/inventory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "hashing/sha256_stream.h"
#include "platform/directory_walk.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/tree_hashing.h"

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

// Consecutive small files hashed as one piece of the pool where files are hashed one stream
// each: a piece per file of a few kilobytes costs the threads more in handing over than in
// hashing. Side by side the runs are the batch's own, longer ones.
constexpr std::size_t oneByOneRunFiles = 16;
constexpr int64_t oneByOneRunBytes = int64_t{1} << 20;

// The walk on the caller's thread; the regular files hashed by the tree hashing in runs of
// consecutive files, on the caller's thread as the walk reaches them when there is one thread,
// else on the pool's threads while the walk goes on. What is opened must be the very file the
// walk saw, since the tree may change meanwhile: a special file put in its place stops the
// inventory as one the walk met, anything else there (a link, another file) fails as the
// platform's RefusedFile, and nothing is read from either. The failure kept is the walk's first.
// The manifest and the progress reports are the caller's thread's.
Manifest walkHashing(DirectoryWalk& walk, const InventoryProgress& progress, const InventoryOptions& options,
                     unsigned threads) {
  const size_t prefixLength = walk.rootPrefix().size();
  const bool inlineHashing = threads == 1;
  Manifest manifest;
  int64_t entries = 0;
  std::atomic<int64_t> bytes{0};
  int64_t reportedEntries = -1;
  int64_t reportedBytes = -1;
  std::optional<platform::TreeHashing<std::string, std::string>> hashing;
  const auto report = [&] {
    if (!progress || hashing->failed()) return;
    const int64_t hashed = bytes.load(std::memory_order_relaxed);
    if (entries == reportedEntries && hashed == reportedBytes) return;
    reportedEntries = entries;
    reportedBytes = hashed;
    progress(entries, hashed);
  };
  // The pool's options are filled in one by one: GCC 12 at -O3 takes the std::function of a
  // nested designated initializer for uninitialised when it is destroyed.
  WorkerPool::Options pool;
  pool.threads = threads;
  pool.pendingPerThread = pendingPerThread;
  pool.tick = reportInterval;
  pool.whileWaiting = report;
  platform::TreeHashingOptions hashingOptions{
      .pool = std::move(pool),
      .sideBySide = options.sideBySide ? (*options.sideBySide ? platform::SideBySide::always : platform::SideBySide::never)
                                       : platform::SideBySide::whereFaster,
      .runFiles = oneByOneRunFiles,
      .runBytes = oneByOneRunBytes,
      .operation = "读取",
      .beforeOpening = options.beforeOpening
                           ? std::function<void(const platform::WalkedFile&)>(
                                 [&options](const platform::WalkedFile& file) { options.beforeOpening(file.path); })
                           : nullptr,
      .refused =
          [prefixLength](const platform::RefusedFile& refused, const platform::WalkedFile& file) {
            if (refused.found() == FileKind::other) specialEntry(file.path.substr(prefixLength));
            throw;
          },
      .read =
          [&](int64_t chunk) {
            bytes.fetch_add(chunk, std::memory_order_relaxed);
            if (inlineHashing) report();
          },
  };
  hashing.emplace(
      std::move(hashingOptions),
      [&](std::string& key, std::optional<std::string>& digest) {
        manifest.emplace(std::move(key), std::move(*digest));
        ++entries;
        if (inlineHashing) report();
      },
      hexText);

  while (!hashing->failed()) {
    std::optional<std::string> path = walk.next();
    if (!path) break;
    std::string key = path->substr(prefixLength);
    std::optional<std::string> value;
    platform::FileStatus file{};
    try {
      value = walkedValue(walk, *path, key, file, options);
    } catch (...) {
      // Nothing after this entry can count; a file before it may still fail first.
      hashing->fail(std::current_exception());
      break;
    }
    if (value) {
      manifest.emplace(std::move(key), std::move(*value));
      ++entries;
      report();
      continue;
    }
    hashing->add({walk.listedIn(), walk.lastName(), std::move(*path), file.identity, file.size}, std::move(key));
  }
  hashing->finish();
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
