/*
 * Opens the files of a run, reads them in chunks and hashes them, then passes each piece's
 * completion on in the order the pieces were handed over. A piece calls TreeHashingPool::hash on
 * its thread, which borrows a RunHasher and gives it open() as the source of messages; the readers
 * open() returns do the reading while the hasher runs. The spare hashers are shared between
 * threads under mutex_, while the counters and ended_ take no lock and belong to the caller's
 * thread.
 */
#include "platform/tree_hashing.h"

#include <fcntl.h>

#include <exception>
#include <utility>

namespace corvane::platform {

namespace {

// Thrown from a read of a run whose digests no longer count, to stop reading it.
struct NotWanted : std::exception {
  const char* what() const noexcept override { return "digest not wanted"; }
};

}  // namespace

bool hashesSideBySide(SideBySide choice) {
  return choice == SideBySide::always || (choice == SideBySide::whereFaster && Sha256Lanes::worthwhile());
}

RunHasher::RunHasher(bool sideBySide) : sideBySide_(sideBySide), chunk_(new char[chunkSize]) {}

RunHasher::~RunHasher() = default;

std::vector<std::optional<Sha256Value>> RunHasher::hash(std::size_t count, const Open& open) {
  if (sideBySide_ && count >= 2) {
    if (!batch_) batch_ = std::make_unique<Sha256Batch>(Sha256Lanes::best());
    return batch_->hash(count, [&](std::size_t index) { return open(index).read; });
  }
  std::vector<std::optional<Sha256Value>> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    Message message = open(i);
    if (!message.read) continue;
    stream_.restart(std::string(message.path));
    while (const std::size_t got = message.read(chunk_.get(), chunkSize)) stream_.update(chunk_.get(), got);
    // An empty file gets here too: its first read returns 0, so its value is the digest of no
    // bytes, not nullopt.
    values[i] = stream_.finishValue();
  }
  return values;
}

TreeHashingPool::TreeHashingPool(TreeHashingOptions options)
    : options_(std::move(options)), sideBySide_(hashesSideBySide(options_.sideBySide)), pool_(options_.pool) {}

TreeHashingPool::~TreeHashingPool() = default;

bool TreeHashingPool::submitInOrder(WorkerPool::Work work, WorkerPool::Done done) {
  const uint64_t index = handedOver_++;
  return pool_.submit(std::move(work), [this, index, done = std::move(done)]() mutable { arrived(index, std::move(done)); });
}

// If pieces 0, 1 and 2 end in the order 2, 0, 1, piece 2 waits in ended_, 0 is delivered at once,
// and the arrival of 1 delivers 1 and then 2.
void TreeHashingPool::arrived(uint64_t index, WorkerPool::Done done) {
  ended_.emplace(index, std::move(done));
  for (auto next = ended_.begin(); next != ended_.end() && next->first == delivered_; next = ended_.begin()) {
    // Taken out and counted before it runs, so that the state already holds if the call throws or
    // leads back here.
    WorkerPool::Done deliver = std::move(next->second);
    ended_.erase(next);
    ++delivered_;
    if (deliver) deliver();
  }
}

TreeHashingPool::Values TreeHashingPool::hash(const Run& run, const WorkerPool::Token& token) {
  std::unique_ptr<RunHasher> hasher;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      hasher = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!hasher) hasher = std::make_unique<RunHasher>(sideBySide_);
  HeldFolder folder;
  Values values = hasher->hash(run.size(), [&](std::size_t index) { return open(run[index], folder, token); });
  folder.reset();
  std::lock_guard lock(mutex_);
  // Reached only when the run succeeded: a hasher whose run threw is destroyed with its half-read
  // state.
  spare_.push_back(std::move(hasher));
  return values;
}

RunHasher::Message TreeHashingPool::open(const WalkedFile& file, HeldFolder& folder,
                                         const WorkerPool::Token& token) const {
  if (options_.beforeOpening) options_.beforeOpening(file);
  std::shared_ptr<const OpenObject> object;
  try {
    // Held only while the run opens files of that folder: it stays the walk's to let go.
    const bool sameFolder = !folder.owner_before(file.folder) && !file.folder.owner_before(folder);
    // Comparing owners needs no lock, and works even after the walk let the folder go.
    if (!sameFolder || !folder) folder = file.folder.lock();
    const Location where = folder ? Location{folder->fd(), file.name, file.path} : Location::of(file.path);
    object = std::make_shared<const OpenObject>(openRegularFile(where, file.seen, FinalLink::refuse, options_.operation));
  } catch (const RefusedFile& refused) {
    if (!options_.refused) throw;
    options_.refused(refused, file);
    return {file.path, {}};
  }
  // The reader refers to `file` and `token`, so it must not outlive the run; its share of `object`
  // keeps the descriptor open between reads.
  return {file.path, [this, object, &file, &token, first = true](char* buffer, std::size_t capacity) mutable {
            if (!token.wanted()) throw NotWanted{};
            const std::size_t got = readSome(object->fd(), buffer, capacity, file.path);
            // Read once front to back: reading further ahead keeps the disk ahead of the hash. A
            // file that fits in one read is read already, and the advice would cost a call.
            if (first && got == capacity) ::posix_fadvise(object->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
            first = false;
            if (got > 0 && options_.read) options_.read(static_cast<int64_t>(got));
            return got;
          }};
}

}  // namespace corvane::platform
