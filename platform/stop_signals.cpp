#include "platform/stop_signals.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace corvane::platform {
namespace {

constexpr std::array<int, 3> stopSignals = {SIGHUP, SIGINT, SIGTERM};

// Written by the handler, on any thread: lock-free atomics are the handler's only safe store.
std::array<std::atomic<bool>, stopSignals.size()> arrived;
static_assert(std::atomic<bool>::is_always_lock_free);

// Guarded by holdersMutex: how many objects live, and what was in force before the first.
std::mutex holdersMutex;
int holders = 0;
std::array<struct sigaction, stopSignals.size()> earlierActions;

// Whether a hold is in force; set under holdersMutex by the first object and cleared by the last.
std::atomic<bool> holding{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Handlers running now, on any thread: the last holder waits for them before it reads the
// record, so that a signal caught just before the earlier actions went back is not lost.
std::atomic<int> handlersRunning{0};
static_assert(std::atomic<int>::is_always_lock_free);

void raiseAgain(int signal) {
  sigset_t blocked;
  sigemptyset(&blocked);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  // raise() delivers before it returns, so a terminating signal ends the process here; a
  // thread that blocks the signal would only keep it pending, so the process gets it instead.
  if (sigismember(&blocked, signal)) {
    ::kill(::getpid(), signal);
  } else {
    ::raise(signal);
  }
}

void record(int signal) {
  handlersRunning.fetch_add(1);
  if (holding.load()) {
    for (std::size_t i = 0; i < stopSignals.size(); ++i)
      if (stopSignals[i] == signal) arrived[i].store(true);
  } else {
    // Caught while the hold was in force, but run only once the last holder had read the
    // record: the signal goes on to the earlier action, which is in force again by then. Raised
    // on this thread, it waits (blocked while its handler runs) until this handler returns.
    ::raise(signal);
  }
  handlersRunning.fetch_sub(1);
}

}  // namespace

HeldStopSignals::HeldStopSignals() {
  const std::lock_guard lock(holdersMutex);
  if (holders++ > 0) return;
  struct sigaction recording {};
  recording.sa_handler = record;
  sigemptyset(&recording.sa_mask);
  // The held stretch goes on where it was: interrupted system calls resume.
  recording.sa_flags = SA_RESTART;
  // The record starts empty before the hold is in force: a late handler of an earlier hold
  // that records its signal from now on is not wiped, and goes through when this hold ends.
  for (std::atomic<bool>& signal : arrived) signal.store(false);
  holding.store(true);
  // sigaction fails only for a signal number that cannot be caught, and these three can.
  for (std::size_t i = 0; i < stopSignals.size(); ++i) ::sigaction(stopSignals[i], &recording, &earlierActions[i]);
}

HeldStopSignals::~HeldStopSignals() {
  const std::lock_guard lock(holdersMutex);
  if (--holders > 0) return;
  // The earlier actions go back before the record is read, so that a signal arriving after
  // that meets the earlier action itself and is not raised a second time.
  for (std::size_t i = 0; i < stopSignals.size(); ++i) ::sigaction(stopSignals[i], &earlierActions[i], nullptr);
  // A handler that begins after this wait raises its signal itself; one that began before it
  // has recorded its signal by the end of the wait.
  holding.store(false);
  while (handlersRunning.load() != 0) sched_yield();
  for (std::size_t i = 0; i < stopSignals.size(); ++i)
    if (arrived[i].exchange(false)) raiseAgain(stopSignals[i]);
}

}  // namespace corvane::platform
