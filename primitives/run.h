// The one way the system runs another program.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

// Runs `executable` with exactly `arguments` (no shell) in the runner's own environment (see
// platform::runProcess: none of the caller's variables), stdout and stderr on one pipe, and
// waits. Returns the captured output decoded as UTF-8 (empty text when it is not valid UTF-8),
// untrimmed. Throws the launch's SystemError when the program cannot be started, and
// RepairError "操作失败：<file name>（<status>）" when it exits with any status but 0.
// Blocks the calling thread; any thread may call it.
// Each call is told to the observer the calling thread has installed (ToolCallsObserved).
// With `input` (a descriptor), the tool reads that instead of the program's own stdin.
std::string run(const std::string& executable, const std::vector<std::string>& arguments, int input = -1);

// One finished call of run(): what ran, how it ended and what it printed.
struct ToolCall {
  const std::string& executable;
  const std::vector<std::string>& arguments;
  int status;                 // as platform::ProcessOutput's; -1 when it could not be started
  const std::string& output;  // stdout and stderr together, as printed (or the start's failure)
  double seconds;
};

// While one lives, every run() on the thread that made it is told to `observer` once it has
// ended, before run() returns or throws. What the observer throws is ignored. Scopes nest: the
// innermost one hears.
class ToolCallsObserved {
 public:
  explicit ToolCallsObserved(std::function<void(const ToolCall&)> observer);
  ~ToolCallsObserved();
  ToolCallsObserved(const ToolCallsObserved&) = delete;
  ToolCallsObserved& operator=(const ToolCallsObserved&) = delete;

 private:
  std::function<void(const ToolCall&)> observer_;
  std::function<void(const ToolCall&)>* outer_;
};

// run() on a thread of its own, begun by the constructor, while the thread that made the object
// goes on with other work. The call is told to the observer of that thread, on that thread, once
// the tool has ended: in wait(), or in the destructor when wait() was never called. Only the
// thread that made the object uses it.
class BackgroundRun {
 public:
  // Throws std::system_error when no thread can be started.
  BackgroundRun(std::string executable, std::vector<std::string> arguments);
  // Waits for the tool to end (as wait() does, its outcome dropped) unless wait() did.
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Waits for the tool to end and tells the call; then returns what run() returned, or throws
  // what it threw. Called at most once.
  std::string wait();

 private:
  // What the call told on the thread that ran it, kept for the thread that waits.
  struct Told {
    int status;
    std::string output;
    double seconds;
  };

  void join();

  const std::string executable_;
  const std::vector<std::string> arguments_;
  // The running thread's until it has been joined, then the waiting thread's.
  std::optional<Told> told_;
  std::string output_;
  std::exception_ptr failure_;
  std::thread thread_;  // last: begun once everything it uses exists
};

}  // namespace corvane
