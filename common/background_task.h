// One piece of work on a thread of its own, with one way in and one way out: it is started with
// a stop token, wait() gives its value or rethrows what it threw, and the destructor asks it to
// stop and waits for its thread, so that nothing of it outlives its owner. The work must watch
// the token wherever it may wait long. Only the thread that made the task uses the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvane {

template <class T>
class BackgroundTask {
 public:
  // Starts `work(std::stop_token)` at once. Throws std::system_error when no thread can be had.
  template <class Work>
  explicit BackgroundTask(Work&& work)
      : thread_([this, work = std::forward<Work>(work)](std::stop_token stop) mutable {
          std::optional<Value> value;
          std::exception_ptr failure;
          try {
            if constexpr (std::is_void_v<T>) {
              work(stop);
              value.emplace();
            } else {
              value.emplace(work(stop));
            }
          } catch (...) {
            failure = std::current_exception();
          }
          const std::lock_guard<std::mutex> lock(mutex_);
          value_ = std::move(value);
          failure_ = failure;
          done_ = true;
          ended_.notify_all();
        }) {}

  // Asks the work to stop and waits for its thread.
  ~BackgroundTask() = default;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Asks the work to stop; returns at once.
  void requestStop() { thread_.request_stop(); }

  // Waits until the work has ended or `deadline` has passed; true when it has ended.
  template <class Clock, class Duration>
  bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_until(lock, deadline, [&] { return done_; });
  }

  // Waits for the work to end and gives its value, or rethrows what it threw. Called once.
  T wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  struct Nothing {};
  using Value = std::conditional_t<std::is_void_v<T>, Nothing, T>;

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::optional<Value> value_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: it is stopped and joined before what it fills goes
};

}  // namespace corvane
