#include "common/background_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundTask, WaitGivesTheValueOrRethrowsTheFailure) {
  BackgroundTask<std::string> value([](std::stop_token) { return std::string("done"); });
  EXPECT_EQ(value.wait(), "done");

  BackgroundTask<int> failing([](std::stop_token) -> int { throw std::runtime_error("broken"); });
  EXPECT_THROW(failing.wait(), std::runtime_error);

  std::atomic<bool> ran{false};
  BackgroundTask<void> nothing([&](std::stop_token) { ran = true; });
  nothing.wait();
  EXPECT_TRUE(ran);
}

TEST(BackgroundTask, DestroyingItStopsTheWorkAndWaitsForIt) {
  std::atomic<bool> ended{false};
  {
    BackgroundTask<void> endless([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended = true;
    });
    EXPECT_FALSE(endless.waitUntil(std::chrono::steady_clock::now() + 20ms));
  }
  EXPECT_TRUE(ended);
}

// Work that waits on a condition watching its token, as a queue's consumer does, is released by
// the task's end, and what it throws then goes with the task: a task given up is never waited.
TEST(BackgroundTask, DestroyingItReleasesWorkWaitingOnItsTokenAndDropsWhatItThrew) {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::atomic<bool> released{false};
  {
    BackgroundTask<int> waiting([&](std::stop_token stop) -> int {
      std::unique_lock lock(mutex);
      if (!changed.wait(lock, stop, [] { return false; })) {
        released = true;
        throw std::runtime_error("abandoned");
      }
      return 1;
    });
    EXPECT_FALSE(waiting.waitUntil(std::chrono::steady_clock::now() + 20ms));
  }
  EXPECT_TRUE(released);
}

TEST(BackgroundTask, WaitUntilSaysWhenTheWorkHasEnded) {
  BackgroundTask<int> quick([](std::stop_token) { return 7; });
  EXPECT_TRUE(quick.waitUntil(std::chrono::steady_clock::now() + 10s));
  quick.requestStop();
  EXPECT_EQ(quick.wait(), 7);
}

}  // namespace
}  // namespace corvane
