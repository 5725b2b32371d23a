// Hashing the regular files a walk meets: handed over in walk order, gathered into runs of
// consecutive files (FileRuns), each run hashed on the worker pool, side by side on the vector
// lanes where that is faster (or the caller says so), else one stream each, and the digests
// delivered in walk order on the caller's thread. Every file is opened through the one opener
// (untrusted.h): in the directory the walk listed it in while that directory is still open
// (the walk holds it, or the run opening files of it does), else by its path, and in either
// case only if it is the object the walk saw. The walk's descriptors are never held beyond
// that, so a walk far ahead of the hashing holds no more open than it would alone; a run that
// ends before an earlier one keeps its digests (and tags) until that one has delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/worker_pool.h"
#include "hashing/sha256_lanes.h"
#include "hashing/sha256_stream.h"
#include "platform/file_system.h"
#include "platform/untrusted.h"

namespace corvane::platform {

// A directory a walk listed, open for as long as anyone holds it.
using HeldFolder = std::shared_ptr<const OpenObject>;

// A regular file a walk met, to be hashed.
struct WalkedFile {
  // The directory the walk listed it in and its name there: while that directory is still
  // open the file is opened through it, so that a folder above it swapped for a link redirects
  // nothing. Once it is closed (or without one), the file is opened by `path`; the identity
  // check below still refuses anything but the file the walk saw.
  std::weak_ptr<const OpenObject> folder;
  std::string name;
  // The file's full path: how it is named in errors, and opened without a folder.
  std::string path;
  // What the walk saw there; unset: any regular file at the place.
  std::optional<FileIdentity> seen;
  // Its size as the walk saw it, for the runs.
  int64_t size = 0;
};

// How the files of a run are hashed: side by side on the lanes where this processor makes that
// faster (Sha256Lanes::worthwhile), always (on the best kernel it runs, the portable one at
// worst), or never, so that tests take either path on any processor. No digest depends on it.
enum class SideBySide { whereFaster, always, never };

// Whether files are hashed side by side under `choice` on this processor.
bool hashesSideBySide(SideBySide choice);

// One thread's hashing of a run of messages, read by the caller's readers: several side by side
// on the lanes (Sha256Batch), or one after another through one stream and one chunk. Holds its
// stream, its chunk and (once needed) the lanes, kept from run to run. One thread at a time.
class RunHasher {
 public:
  // A message opened for hashing: its reader (Sha256Batch::Read), or an empty one when the
  // message has no value to take (it is then skipped); `path` names it in the stream's failures.
  struct Message {
    std::string_view path;
    Sha256Batch::Read read;
  };
  // Opens message `index` (messages are opened in order); what it throws is that message's
  // failure.
  using Open = std::function<Message(std::size_t index)>;

  explicit RunHasher(bool sideBySide);
  ~RunHasher();
  RunHasher(const RunHasher&) = delete;
  RunHasher& operator=(const RunHasher&) = delete;

  // The values of messages 0 to count - 1, nullopt for those skipped. The failure thrown is the
  // one that reading the messages one after another meets: that of the earliest message that
  // fails; messages after it are opened no more and read no further.
  std::vector<std::optional<Sha256Value>> hash(std::size_t count, const Open& open);

  // The reads of a message hashed alone: small enough that each read's copy out of the page
  // cache lands in the processor's cache the hash then reads from (bench/NOTES.md).
  static constexpr std::size_t chunkSize = 131072;

 private:
  const bool sideBySide_;
  Sha256Stream stream_;
  // Not value-initialised: only the bytes a read fills are ever touched.
  std::unique_ptr<char[]> chunk_;
  std::unique_ptr<Sha256Batch> batch_;
};

// What a walk that hashes asks of the hashing, beyond the pool.
struct TreeHashingOptions {
  // The pool the runs are hashed on (threads 1: on the caller's thread as each run is handed
  // over), its queue and what the caller does while it waits.
  WorkerPool::Options pool;
  SideBySide sideBySide = SideBySide::whereFaster;
  // The runs where files are hashed one stream each (side by side, the batch's own:
  // Sha256Batch::runFiles and runBytes): at most `runFiles` files, and a run ends once it
  // holds `runBytes`; 1 and 0 make each file a piece of its own.
  std::size_t runFiles = 1;
  int64_t runBytes = 0;
  // The operation named in an open's SystemError.
  const char* operation = "打开";
  // Called on the hashing thread with each file just before it is opened.
  std::function<void(const WalkedFile&)> beforeOpening = {};
  // Called on the hashing thread when the opener refuses a file (a link, a special file or
  // another file in its place): what it throws is the file's failure; when it returns, the file
  // is skipped and delivered without a value. Unset: the refusal is the failure.
  std::function<void(const RefusedFile&, const WalkedFile&)> refused = {};
  // Called on the hashing thread after every chunk read, with its size.
  std::function<void(int64_t bytes)> read = {};
};

// The part of TreeHashing that does not depend on what the caller attaches to a file.
class TreeHashingPool {
 public:
  using Run = std::vector<WalkedFile>;
  using Values = std::vector<std::optional<Sha256Value>>;

  explicit TreeHashingPool(TreeHashingOptions options);
  ~TreeHashingPool();

  bool sideBySide() const { return sideBySide_; }
  const TreeHashingOptions& options() const { return options_; }
  // Hands a piece to the pool: `work` on a pool thread, then `done` on the caller's thread once
  // every piece handed over before it has had its own. False, and nothing taken, once a failure
  // is known.
  bool submitInOrder(WorkerPool::Work work, WorkerPool::Done done);
  // The values of `run`'s files, on the piece's thread (a RunHasher of the pool's).
  Values hash(const Run& run, const WorkerPool::Token& token);
  void fail(std::exception_ptr failure) { pool_.fail(std::move(failure)); }
  bool failed() const { return pool_.failed(); }
  void finish() { pool_.finish(); }

 private:
  // The pool runs each piece's `done` as its work ends: here they wait for the pieces handed
  // over before them, and run in the order handed over.
  void arrived(uint64_t index, WorkerPool::Done done);
  // `folder`: the folder the file before it in the run was opened in, kept while files of the
  // same folder follow.
  RunHasher::Message open(const WalkedFile& file, HeldFolder& folder, const WorkerPool::Token& token) const;

  const TreeHashingOptions options_;
  const bool sideBySide_;
  // Taken by a piece for its run and given back, so that there are never more than the threads.
  std::mutex mutex_;
  std::vector<std::unique_ptr<RunHasher>> spare_;
  // The caller's: pieces handed over and pieces whose `done` ran, and those that ended before
  // an earlier one (each holds its run's values, 32 bytes a file).
  uint64_t handedOver_ = 0;
  uint64_t delivered_ = 0;
  std::map<uint64_t, WorkerPool::Done> ended_;
  // Last, so that it is destroyed first: its threads end before what they use goes.
  WorkerPool pool_;
};

// The hashing of one walk: `Tag` is what the caller attaches to each file (where its digest
// goes), handed back with the file's digest as `digestOf` (run on the hashing thread) makes it
// of the file's value. Files, and pieces of the caller's own, start in the order they are
// handed over, and of several that fail, the failure kept is that of the earliest, as for a
// walk hashing each file as it reaches it; once a failure is known nothing more is begun.
// Every call, and `deliver`, is the caller's thread's.
template <typename Tag, typename Digest = Sha256Value>
class TreeHashing {
 public:
  // The file's digest, or nullopt when it was skipped (TreeHashingOptions::refused), in walk
  // order.
  using Deliver = std::function<void(Tag& tag, std::optional<Digest>& digest)>;
  using DigestOf = Digest (*)(const Sha256Value& value);

  TreeHashing(TreeHashingOptions options, Deliver deliver, DigestOf digestOf = same)
      : deliver_(std::move(deliver)),
        digestOf_(digestOf),
        pool_(std::move(options)),
        runs_(pool_.sideBySide() ? FileRuns<Item>(Sha256Batch::runFiles, Sha256Batch::runBytes)
                                 : FileRuns<Item>(pool_.options().runFiles, pool_.options().runBytes)) {}

  // The next file in walk order. False once a failure is known: the caller stops walking then.
  bool add(WalkedFile file, Tag tag) {
    const int64_t size = file.size;
    runs_.add(Item{std::move(file), std::move(tag)}, size, [this](std::vector<Item>&& run) { submit(std::move(run)); });
    return !pool_.failed();
  }

  // A piece of the caller's own in walk order, after the files handed over before it: `work` on
  // a pool thread, then `done` on the caller's thread. False, and nothing taken, once a failure
  // is known.
  bool add(WorkerPool::Work work, WorkerPool::Done done) {
    closeRun();
    return pool_.submitInOrder(std::move(work), std::move(done));
  }

  // A failure of the walk's own, placed after every file handed over so far.
  void fail(std::exception_ptr failure) {
    closeRun();
    pool_.fail(std::move(failure));
  }

  bool failed() const { return pool_.failed(); }

  // Hashes what is left, waits for every piece and delivers the last digests; then rethrows the
  // failure kept.
  void finish() {
    closeRun();
    pool_.finish();
  }

 private:
  struct Item {
    WalkedFile file;
    Tag tag;
  };

  static Digest same(const Sha256Value& value) { return value; }

  void closeRun() {
    if (!pool_.failed()) runs_.close([this](std::vector<Item>&& run) { submit(std::move(run)); });
  }

  void submit(std::vector<Item>&& items) {
    auto run = std::make_shared<TreeHashingPool::Run>();
    auto tags = std::make_shared<std::vector<Tag>>();
    run->reserve(items.size());
    tags->reserve(items.size());
    for (Item& item : items) {
      run->push_back(std::move(item.file));
      tags->push_back(std::move(item.tag));
    }
    auto digests = std::make_shared<std::vector<std::optional<Digest>>>();
    pool_.submitInOrder(
        [this, run, digests](const WorkerPool::Token& token) {
          const TreeHashingPool::Values values = pool_.hash(*run, token);
          digests->reserve(values.size());
          for (const std::optional<Sha256Value>& value : values) {
            digests->push_back(value ? std::optional<Digest>(digestOf_(*value)) : std::nullopt);
          }
        },
        [this, tags, digests] {
          for (std::size_t i = 0; i < tags->size(); ++i) deliver_((*tags)[i], (*digests)[i]);
        });
  }

  Deliver deliver_;
  const DigestOf digestOf_;
  TreeHashingPool pool_;
  FileRuns<Item> runs_;
};

}  // namespace corvane::platform
