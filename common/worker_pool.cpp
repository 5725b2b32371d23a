#include "common/worker_pool.h"

#include <algorithm>
#include <utility>

namespace corvane {
namespace {

// Pieces the caller collects before it hands them to the threads in one go.
constexpr size_t handOverBatch = 8;

}  // namespace

WorkerPool::WorkerPool(Options options)
    : options_(std::move(options)), queueLimit_(std::max<size_t>(1, options_.pendingPerThread * options_.threads)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    abandonFrom_.store(0, std::memory_order_relaxed);
    pending_.clear();
  }
  workArrived_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool WorkerPool::submit(Work work, Done done) {
  if (failed() || closed_) return false;
  Piece piece{nextIndex_++, std::move(work), std::move(done)};
  if (options_.threads <= 1) {
    run(piece);
    if (piece.done && !failed()) piece.done();
    return true;
  }
  batch_.push_back(std::move(piece));
  if (batch_.size() >= handOverBatch || threads_.empty()) {
    if (handOver()) waitFor(Goal::room);
    runFinished();
  }
  return true;
}

// Moves the pieces handed in since the last hand-over to the queue, a few at a time so that the
// lock is taken and the threads woken once per handful rather than once per piece; starts a
// thread while more pieces wait than threads are free for them. Whether the queue is now full.
bool WorkerPool::handOver() {
  if (batch_.empty()) return false;
  const size_t handed = batch_.size();
  size_t toWake = 0;
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    for (Piece& piece : batch_) pending_.push_back(std::move(piece));
    while (pending_.size() > idle_ + starting_ && threads_.size() < options_.threads) {
      ++starting_;
      threads_.emplace_back([this] { work(); });
    }
    toWake = std::min<size_t>(idle_, handed);
    full = pending_.size() >= queueLimit_;
  }
  batch_.clear();
  // Woken after the lock is released, so that a woken thread does not find it still held.
  if (toWake == 1) {
    workArrived_.notify_one();
  } else if (toWake > 1) {
    workArrived_.notify_all();
  }
  return full;
}

// The piece's work; its failure kept unless an earlier one is. Not under mutex_.
void WorkerPool::run(Piece& piece) {
  try {
    piece.work(Token(*this, piece.index));
  } catch (...) {
    std::lock_guard lock(mutex_);
    keepFailure(piece.index, std::current_exception());
  }
}

void WorkerPool::fail(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  keepFailure(nextIndex_++, std::move(failure));
}

void WorkerPool::finish() {
  handOver();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  workArrived_.notify_all();
  if (!threads_.empty()) waitFor(Goal::drained);
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  if (failure_) std::rethrow_exception(failure_);
  runFinished();
}

// Under mutex_. A piece that is no longer wanted may fail as it stops; only a failure before
// the one kept counts.
void WorkerPool::keepFailure(uint64_t index, std::exception_ptr failure) {
  if (index >= failureIndex_ || index >= abandonFrom_.load(std::memory_order_relaxed)) return;
  failureIndex_ = index;
  failure_ = std::move(failure);
  abandonFrom_.store(index + 1, std::memory_order_relaxed);
}

// Under mutex_.
bool WorkerPool::callerMayGoOn() const {
  switch (waitingFor_) {
    case Goal::none:
      return false;
    case Goal::room:
      return pending_.size() <= queueLimit_ / 2 || failureIndex_ != noFailure;
    case Goal::drained:
      return pending_.empty() && busy_ == 0 && starting_ == 0;
  }
  return false;
}

void WorkerPool::waitFor(Goal goal) {
  for (bool ready = false; !ready;) {
    {
      std::unique_lock lock(mutex_);
      waitingFor_ = goal;
      ready = callerWakes_.wait_for(lock, options_.tick, [&] { return callerMayGoOn(); });
      waitingFor_ = Goal::none;
    }
    runFinished();
    if (options_.whileWaiting) options_.whileWaiting();
  }
}

// The callbacks of the pieces finished since the last call, none once a failure is known.
void WorkerPool::runFinished() {
  std::vector<Done> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (failureIndex_ != noFailure) return;
    callbacks.swap(finished_);
  }
  for (Done& done : callbacks) done();
}

// One thread's loop: the earliest pending piece, until the pool closes and none is left.
void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_;
    workArrived_.wait(lock, [&] { return !pending_.empty() || closed_; });
    --idle_;
    if (pending_.empty()) {
      if (waitingFor_ == Goal::drained && callerMayGoOn()) callerWakes_.notify_one();
      return;
    }
    Piece piece = std::move(pending_.front());
    pending_.pop_front();
    if (callerMayGoOn()) callerWakes_.notify_one();
    if (piece.index >= abandonFrom_.load(std::memory_order_relaxed)) continue;
    ++busy_;
    lock.unlock();
    run(piece);
    lock.lock();
    --busy_;
    if (piece.done && piece.index < failureIndex_) finished_.push_back(std::move(piece.done));
    if (callerMayGoOn()) callerWakes_.notify_one();
  }
}

}  // namespace corvane
