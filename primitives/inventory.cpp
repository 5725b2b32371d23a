#include "primitives/inventory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "platform/directory_walk.h"
#include "platform/file_system.h"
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
// Files the walk collects before it hands them to the threads in one go.
constexpr size_t handOverBatch = 8;
// How often the caller reports the bytes hashed while it waits for the threads.
constexpr std::chrono::milliseconds reportInterval{50};

[[noreturn]] void specialEntry(const std::string& key) {
  throw RepairError("数据中存在特殊文件，已停止：" + key);
}

// What the walk itself records for the entry at `path`: "directory", "link:" + target (and the
// walk told not to go below it), or nothing for a regular file, whose digest is taken apart and
// whose identity is left in `file`. Throws for any other kind of entry, and the platform's error
// when the entry's kind or a link's target cannot be read.
std::optional<std::string> walkedValue(DirectoryWalk& walk, const std::string& path, const std::string& key,
                                       platform::FileIdentity& file, const InventoryOptions& options) {
  const platform::FileStatus status = platform::statusOf(path);
  file = status.identity;
  switch (status.kind) {
    case FileKind::symlink: {
      if (options.beforeReading) options.beforeReading(path);
      std::string value = "link:" + platform::readLink(path);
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

// The digest of the regular file that the walk saw at `path` as `file`. What is opened must be
// that very file, since the tree may change meanwhile: a special file put in its place stops the
// inventory as one the walk met, anything else there (a link, another file) fails as the
// platform's RefusedFile, and nothing is read from either.
std::string walkedFileDigest(FileDigester& digester, const std::string& path, const std::string& key,
                             platform::FileIdentity file, const InventoryOptions& options,
                             const DigestProgress& progress) {
  if (options.beforeOpening) options.beforeOpening(path);
  try {
    return digester.digest(path, progress, file);
  } catch (const platform::RefusedFile& refused) {
    if (refused.found() == FileKind::other) specialEntry(key);
    throw;
  }
}

// Every file hashed on the caller's thread the moment the walk reaches it; the first failure
// ends the walk.
Manifest walkHashingInline(DirectoryWalk& walk, const InventoryProgress& progress, const InventoryOptions& options) {
  const size_t prefixLength = walk.rootPrefix().size();
  Manifest manifest;
  FileDigester digester;
  int64_t entries = 0;
  int64_t bytes = 0;
  DigestProgress chunkDone;
  if (progress) {
    chunkDone = [&](int64_t chunk) {
      bytes += chunk;
      progress(entries, bytes);
    };
  }
  while (std::optional<std::string> path = walk.next()) {
    std::string key = path->substr(prefixLength);
    platform::FileIdentity file;
    std::optional<std::string> value = walkedValue(walk, *path, key, file, options);
    if (!value) value = walkedFileDigest(digester, *path, key, file, options, chunkDone);
    manifest.emplace(std::move(key), std::move(*value));
    ++entries;
    if (progress) progress(entries, bytes);
  }
  return manifest;
}

// Files hashed on up to `threads` threads, started as the walk finds work for them, while the
// caller's thread walks on. Each file carries its position in the walk, so that of several
// failures the earliest in walk order is the one kept, as the inline walk would meet it first;
// once a failure is known, files after it are dropped, or abandoned at their next chunk. The
// manifest, the progress reports and every call but the threads' own are the caller's thread's.
class HashingPool {
 public:
  HashingPool(unsigned threads, const InventoryProgress& progress, const InventoryOptions& options)
      : maxThreads_(threads), queueLimit_(pendingPerThread * threads), progress_(progress), options_(options) {}

  // Drops what is pending, abandons what is being hashed and waits for the threads.
  ~HashingPool() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      abandonFrom_.store(0, std::memory_order_relaxed);
      pending_.clear();
    }
    workArrived_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  HashingPool(const HashingPool&) = delete;
  HashingPool& operator=(const HashingPool&) = delete;

  // Whether a failure is known, so that nothing walked from now on can change the outcome.
  bool failed() const { return abandonFrom_.load(std::memory_order_relaxed) != noFailure; }

  // An entry whose value the walk found itself.
  void record(std::string key, std::string value) {
    manifest_.emplace(std::move(key), std::move(value));
    ++entries_;
    report();
  }

  // The regular file at walk position `index`, for a thread to hash. Files are handed over a
  // few at a time, so that the threads are woken, and the lock taken, once per handful rather
  // than once per file. While the pending files fill the queue, waits until the threads have
  // taken half of them, reporting meanwhile.
  void hash(uint64_t index, std::string path, std::string key, platform::FileIdentity file) {
    batch_.push_back({index, std::move(path), std::move(key), file});
    if (batch_.size() < handOverBatch && !threads_.empty()) return;
    if (handOver()) waitFor(Goal::room);
  }

  // The entry at walk position `index` failed on the caller's thread.
  void failAt(uint64_t index, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    keepFailure(index, std::move(failure));
  }

  // Waits for every file handed over; the manifest, or the failure of the earliest entry in walk
  // order that failed. The last report counts every entry and every byte.
  Manifest finish() {
    handOver();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    workArrived_.notify_all();
    waitFor(Goal::drained);
    if (failure_) std::rethrow_exception(failure_);
    return std::move(manifest_);
  }

 private:
  static constexpr uint64_t noFailure = std::numeric_limits<uint64_t>::max();

  struct Job {
    uint64_t index;
    std::string path;
    std::string key;
    platform::FileIdentity file;  // what the walk saw at `path`
  };
  // Thrown from a chunk of a file that is no longer wanted, to stop hashing it.
  struct Abandoned {};
  // What the caller waits for.
  enum class Goal { none, room, drained };

  bool wanted(uint64_t index) const { return index < abandonFrom_.load(std::memory_order_relaxed); }

  // Moves the files walked since the last hand-over to the pending queue, starting threads
  // while there are more pending files than idle threads, and wakes idle threads for them
  // after the lock is released, so that a woken thread does not find the lock still held.
  // Whether the queue is now full.
  bool handOver() {
    if (batch_.empty()) return false;
    const size_t handed = batch_.size();
    unsigned toWake = 0;
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      for (Job& job : batch_) pending_.push_back(std::move(job));
      // Only as many threads as there are files for them: a small tree starts few.
      while (pending_.size() > idle_ + starting_ && threads_.size() < maxThreads_) {
        digesters_.push_back(std::make_unique<FileDigester>());
        ++starting_;
        threads_.emplace_back([this, digester = digesters_.back().get()] { work(*digester); });
      }
      toWake = static_cast<unsigned>(std::min<size_t>(idle_, handed));
      full = pending_.size() >= queueLimit_;
    }
    batch_.clear();
    if (toWake == 1) {
      workArrived_.notify_one();
    } else if (toWake > 1) {
      workArrived_.notify_all();
    }
    return full;
  }

  // Under mutex_.
  void keepFailure(uint64_t index, std::exception_ptr failure) {
    if (index >= failureIndex_) return;
    failureIndex_ = index;
    failure_ = std::move(failure);
    abandonFrom_.store(index + 1, std::memory_order_relaxed);
  }

  // Under mutex_.
  bool callerMayGoOn() const {
    switch (waitingFor_) {
      case Goal::none:
        return false;
      case Goal::room:
        return pending_.size() <= queueLimit_ / 2 || failureIndex_ != noFailure;
      case Goal::drained:
        return pending_.empty() && busy_ == 0;
    }
    return false;
  }

  // Under mutex_, after anything that may let the waiting caller go on.
  void wakeCaller() {
    if (callerMayGoOn()) callerWakes_.notify_one();
  }

  void waitFor(Goal goal) {
    for (bool ready = false; !ready;) {
      {
        std::unique_lock lock(mutex_);
        waitingFor_ = goal;
        ready = callerWakes_.wait_for(lock, reportInterval, [&] { return callerMayGoOn(); });
        waitingFor_ = Goal::none;
      }
      report();
    }
  }

  // Takes the files finished since the last call into the manifest and reports the counts when
  // they changed; nothing once a failure is known.
  void report() {
    {
      std::lock_guard lock(mutex_);
      if (failureIndex_ != noFailure) return;
      finished_.swap(taken_);
    }
    for (auto& [key, value] : taken_) manifest_.emplace(std::move(key), std::move(value));
    entries_ += static_cast<int64_t>(taken_.size());
    taken_.clear();
    const int64_t bytes = bytes_.load(std::memory_order_relaxed);
    if (!progress_ || (entries_ == reportedEntries_ && bytes == reportedBytes_)) return;
    reportedEntries_ = entries_;
    reportedBytes_ = bytes;
    progress_(entries_, bytes);
  }

  // One thread's loop: the next pending file, earliest in walk order first, until the end.
  void work(FileDigester& digester) {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      workArrived_.wait(lock, [&] { return !pending_.empty() || closed_; });
      --idle_;
      if (pending_.empty()) return;
      Job job = std::move(pending_.front());
      pending_.pop_front();
      wakeCaller();
      if (!wanted(job.index)) continue;
      ++busy_;
      lock.unlock();

      std::optional<std::string> value;
      std::exception_ptr failure;
      try {
        value = walkedFileDigest(digester, job.path, job.key, job.file, options_, [&](int64_t chunk) {
          bytes_.fetch_add(chunk, std::memory_order_relaxed);
          if (!wanted(job.index)) throw Abandoned{};
        });
      } catch (const Abandoned&) {
      } catch (...) {
        failure = std::current_exception();
      }

      lock.lock();
      --busy_;
      if (failure) {
        keepFailure(job.index, std::move(failure));
      } else if (value) {
        finished_.emplace_back(std::move(job.key), std::move(*value));
      }
      wakeCaller();
    }
  }

  const unsigned maxThreads_;
  const size_t queueLimit_;
  const InventoryProgress& progress_;
  const InventoryOptions& options_;

  // The caller's thread's.
  Manifest manifest_;
  int64_t entries_ = 0;
  int64_t reportedEntries_ = -1;
  int64_t reportedBytes_ = -1;
  std::vector<std::pair<std::string, std::string>> taken_;
  std::vector<Job> batch_;  // walked, not yet handed over
  std::vector<std::unique_ptr<FileDigester>> digesters_;  // one per thread, outliving it
  std::vector<std::thread> threads_;

  std::atomic<int64_t> bytes_{0};
  // Files from this walk position on are not wanted: the one before failed, or the call ends.
  std::atomic<uint64_t> abandonFrom_{noFailure};

  std::mutex mutex_;
  std::condition_variable workArrived_;  // the threads wait for pending files or the end
  std::condition_variable callerWakes_;  // the caller waits for its goal
  std::deque<Job> pending_;
  std::vector<std::pair<std::string, std::string>> finished_;  // key and digest
  unsigned idle_ = 0;                    // threads waiting for a file
  unsigned starting_ = 0;                // threads started that have not yet begun waiting
  unsigned busy_ = 0;                    // threads hashing one
  bool closed_ = false;                  // no more files will come
  Goal waitingFor_ = Goal::none;
  uint64_t failureIndex_ = noFailure;
  std::exception_ptr failure_;
};

Manifest walkHashingOnThreads(DirectoryWalk& walk, const InventoryProgress& progress,
                              const InventoryOptions& options, unsigned threads) {
  const size_t prefixLength = walk.rootPrefix().size();
  HashingPool pool(threads, progress, options);
  for (uint64_t index = 0; !pool.failed(); ++index) {
    std::optional<std::string> path = walk.next();
    if (!path) break;
    std::string key = path->substr(prefixLength);
    std::optional<std::string> value;
    platform::FileIdentity file;
    try {
      value = walkedValue(walk, *path, key, file, options);
    } catch (...) {
      // Nothing after this entry can count; a file before it may still fail first.
      pool.failAt(index, std::current_exception());
      break;
    }
    if (value) {
      pool.record(std::move(key), std::move(*value));
    } else {
      pool.hash(index, std::move(*path), std::move(key), file);
    }
  }
  return pool.finish();
}

}  // namespace

unsigned hashingThreads() { return std::max(std::thread::hardware_concurrency(), fewestThreads); }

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
  Manifest manifest =
      threads == 1 ? walkHashingInline(*walk, progress, options) : walkHashingOnThreads(*walk, progress, options, threads);
  // The walk stops at its first error; that error, not a partial manifest, is the answer.
  if (walk->error()) throw *walk->error();
  return manifest;
}

}  // namespace corvane
