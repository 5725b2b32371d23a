#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Waits until `condition` holds; a test that would hang fails instead after 20 s.
template <typename Condition>
void await(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited 20 s";
    std::this_thread::sleep_for(1ms);
  }
}

std::string failureOf(WorkerPool& pool) {
  try {
    pool.finish();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

class WorkerPoolThreads : public testing::TestWithParam<unsigned> {};

TEST_P(WorkerPoolThreads, EveryPieceRunsOnceAndItsCallbackOnTheCallersThread) {
  WorkerPool pool({.threads = GetParam(), .pendingPerThread = 2});
  const std::thread::id caller = std::this_thread::get_id();
  constexpr int pieces = 500;
  std::vector<std::atomic<int>> runs(pieces);
  std::set<int> done;
  for (int i = 0; i < pieces; ++i) {
    ASSERT_TRUE(pool.submit([&, i](const WorkerPool::Token&) { ++runs[i]; },
                            [&, i] {
                              EXPECT_EQ(std::this_thread::get_id(), caller);
                              EXPECT_EQ(runs[i].load(), 1);
                              done.insert(i);
                            }));
  }
  pool.finish();
  EXPECT_EQ(done.size(), size_t{pieces});
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  EXPECT_FALSE(pool.submit([](const WorkerPool::Token&) {}));
}

// Pieces 3 and 7 fail; 7 fails first, and 3 only once 7 has. The failure kept is 3's, as a loop
// doing them one after another would meet it; neither failing piece's callback runs.
TEST_P(WorkerPoolThreads, TheEarliestPieceHandedInThatFailsIsTheFailureKept) {
  const unsigned threads = GetParam();
  WorkerPool pool({.threads = threads});
  std::atomic<bool> laterFailed{false};
  std::set<int> callbacks;
  for (int i = 0; i < 10 && !pool.failed(); ++i) {
    pool.submit(
        [&, i](const WorkerPool::Token&) {
          if (i == 7) {
            laterFailed = true;
            throw Failure("7");
          }
          if (i == 3) {
            if (threads > 1) await([&] { return laterFailed.load(); });
            throw Failure("3");
          }
        },
        [&, i] { callbacks.insert(i); });
  }
  EXPECT_EQ(failureOf(pool), "3");
  EXPECT_EQ(callbacks.count(3) + callbacks.count(7), 0u);
}

// A piece after the failing one is told that it is no longer wanted; a piece handed in once the
// failure is known is not taken at all.
TEST_P(WorkerPoolThreads, PiecesAfterAFailureAreToldOrNotTaken) {
  const bool threads = GetParam() > 1;
  {
    WorkerPool pool({.threads = GetParam()});
    std::atomic<bool> secondStarted{false};
    std::atomic<bool> secondTold{false};
    pool.submit([&](const WorkerPool::Token&) {
      if (threads) await([&] { return secondStarted.load(); });
      throw Failure("first");
    });
    const bool secondTaken = pool.submit([&](const WorkerPool::Token& token) {
      secondStarted = true;
      await([&] { return !token.wanted(); });
      secondTold = true;
      throw Failure("second, after it stopped");
    });
    EXPECT_EQ(secondTaken, threads);
    EXPECT_EQ(failureOf(pool), "first");
    EXPECT_EQ(secondTold.load(), threads);
  }
  WorkerPool pool({.threads = GetParam()});
  pool.submit([](const WorkerPool::Token&) { throw Failure("first"); });
  await([&] { return pool.failed(); });
  EXPECT_FALSE(pool.submit([](const WorkerPool::Token&) { ADD_FAILURE() << "ran after the failure"; }));
  EXPECT_EQ(failureOf(pool), "first");
}

// The caller's own failure comes after every piece handed in before it.
TEST_P(WorkerPoolThreads, TheCallersFailureComesAfterThePiecesHandedInBeforeIt) {
  const bool threads = GetParam() > 1;
  for (const bool pieceFails : {false, true}) {
    WorkerPool pool({.threads = GetParam()});
    pool.submit([&](const WorkerPool::Token&) {
      if (!pieceFails) return;
      if (threads) await([&] { return pool.failed(); });  // the caller's failure is known first
      throw Failure("piece");
    });
    pool.fail(std::make_exception_ptr(Failure("caller")));
    EXPECT_TRUE(pool.failed());
    EXPECT_FALSE(pool.submit([](const WorkerPool::Token&) {}));
    EXPECT_EQ(failureOf(pool), pieceFails ? "piece" : "caller") << pieceFails;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, WorkerPoolThreads, testing::Values(1u, 2u, 8u));

// However many pieces are handed in, no more than the queue holds wait for a thread (with the
// few the caller collects before it hands them over): the caller waits, calling whileWaiting,
// until the threads have taken half of them.
TEST(WorkerPool, TheCallerWaitsWhileTheQueueIsFull) {
  constexpr unsigned threads = 2;
  constexpr int perThread = 3;
  std::atomic<int> started{0};
  std::atomic<bool> open{false};
  int handed = 0;
  int waits = 0;
  WorkerPool pool({.threads = threads, .pendingPerThread = perThread, .tick = 1ms, .whileWaiting = [&] {
                     ++waits;
                     EXPECT_LE(handed - started.load(), threads * perThread + static_cast<int>(threads) + 8);
                     open = true;
                   }});
  for (; handed < 200;) {
    ++handed;
    pool.submit([&](const WorkerPool::Token&) {
      ++started;
      await([&] { return open.load(); });
    });
  }
  pool.finish();
  EXPECT_EQ(started.load(), 200);
  EXPECT_GT(waits, 0);
}

// What the caller's callbacks throw comes out of submit at once; the pool then tells its running
// pieces to stop, drops the pending ones and ends its threads.
TEST(WorkerPool, ACallbackThatThrowsEndsThePoolAtOnce) {
  std::atomic<int> told{0};
  std::atomic<int> started{0};
  for (const bool fromDone : {false, true}) {
    told = 0;
    started = 0;
    bool thrown = false;
    try {
      WorkerPool pool({.threads = 2, .pendingPerThread = 1, .tick = 1ms, .whileWaiting = [&] {
                         if (!fromDone && started.load() == 2) throw Failure("while waiting");
                       }});
      // Its callback runs during a later submit, or while one waits for room.
      if (fromDone) pool.submit([](const WorkerPool::Token&) {}, [] { throw Failure("done"); });
      for (int i = 0; i < 50; ++i) {
        pool.submit([&](const WorkerPool::Token& token) {
          ++started;
          await([&] { return !token.wanted(); });
          ++told;
        });
      }
      ADD_FAILURE() << "nothing was thrown";
    } catch (const Failure&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(told.load(), started.load()) << fromDone;
    EXPECT_LE(started.load(), 2) << fromDone;
  }
}

}  // namespace
}  // namespace corvane
