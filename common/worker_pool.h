// Pieces of work handed in one at a time by one caller and run on a few threads: the tree walks
// that hash, check or copy files hand each file to it as they reach it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

// Pieces start in the order they were handed in, and of several that fail, the failure kept is
// that of the earliest handed in, whatever the number of threads and whichever ends first: the
// outcome is the one a loop doing the pieces one after another would meet first. Once a failure
// is known, pieces handed in after it are dropped, or told at their next question that they are
// no longer wanted. Every call but the pieces' own work is the caller's thread's: the caller's
// callbacks (each piece's `done`, `whileWaiting`) run on it, during submit and finish, and what
// they throw passes through at once. Memory: at most `pendingPerThread` pieces per thread wait
// for a thread, and the 8 the caller collects before it hands them over.
class WorkerPool {
 public:
  // What a running piece may ask: whether its outcome still counts. It no longer does once a
  // piece handed in before it failed, or the pool is being destroyed. A long piece asks between
  // its chunks and returns, or throws anything, when it does not; either is then ignored.
  class Token {
   public:
    bool wanted() const { return index_ < pool_.abandonFrom_.load(std::memory_order_relaxed); }

   private:
    friend class WorkerPool;
    Token(const WorkerPool& pool, uint64_t index) : pool_(pool), index_(index) {}
    const WorkerPool& pool_;
    uint64_t index_;
  };

  using Work = std::function<void(const Token&)>;
  using Done = std::function<void()>;

  struct Options {
    // Threads the pieces run on, started only as pieces wait for them (a small tree starts
    // few); 0 or 1 for none: each piece is then done on the caller's thread as it is handed in.
    unsigned threads = 1;
    // Pieces waiting for a thread, per thread, before submit waits for room.
    size_t pendingPerThread = 16;
    // While submit or finish waits, the caller's `whileWaiting` is called at least this often.
    std::chrono::milliseconds tick{50};
    std::function<void()> whileWaiting = {};
  };

  explicit WorkerPool(Options options);
  // Drops what is pending, tells what runs that it is no longer wanted, and waits for the
  // threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands in the next piece: `work` on a thread, then, once it returned, `done` on the caller's
  // thread (during a later submit or finish; pieces' `done` run in the order their work ended,
  // and none once a failure is known). Waits, calling `whileWaiting`, while the pending pieces
  // fill the queue. Returns false, and takes nothing, once a failure is known: the caller stops
  // handing in then.
  bool submit(Work work, Done done = {});
  // A failure of the caller's own, placed after every piece handed in so far; nothing more is
  // taken.
  void fail(std::exception_ptr failure);
  // Whether a failure is known, so that nothing handed in from now on can change the outcome.
  bool failed() const { return abandonFrom_.load(std::memory_order_relaxed) != noFailure; }
  // Waits for every piece handed in and for the threads to end, calling `whileWaiting`; then
  // rethrows the kept failure, or runs the last `done` callbacks. The pool takes nothing after.
  void finish();

 private:
  static constexpr uint64_t noFailure = UINT64_MAX;

  struct Piece {
    uint64_t index;
    Work work;
    Done done;
  };
  enum class Goal { none, room, drained };

  bool handOver();
  void run(Piece& piece);
  void keepFailure(uint64_t index, std::exception_ptr failure);  // under mutex_
  bool callerMayGoOn() const;                                     // under mutex_
  void waitFor(Goal goal);
  void runFinished();
  void work();

  const Options options_;
  const size_t queueLimit_;
  uint64_t nextIndex_ = 0;      // the caller's
  std::vector<Piece> batch_;    // the caller's: handed in, not yet handed over to the threads
  std::vector<std::thread> threads_;

  // Pieces from this index on are not wanted: the one before failed, or the pool ends.
  std::atomic<uint64_t> abandonFrom_{noFailure};

  std::mutex mutex_;
  std::condition_variable workArrived_;  // the threads wait for pending pieces or the end
  std::condition_variable callerWakes_;  // the caller waits for its goal
  std::deque<Piece> pending_;
  std::vector<Done> finished_;           // work done, callback not yet run
  unsigned idle_ = 0;                    // threads waiting for a piece
  unsigned starting_ = 0;                // threads started that have not yet begun waiting
  unsigned busy_ = 0;                    // threads doing a piece
  bool closed_ = false;                  // no more pieces will come
  Goal waitingFor_ = Goal::none;
  uint64_t failureIndex_ = noFailure;
  std::exception_ptr failure_;
};

}  // namespace corvane
