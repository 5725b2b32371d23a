// The one way the system runs another program.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvane {

// Runs `executable` with exactly `arguments` (no shell) in the runner's own environment (see
// platform::runProcess: none of the caller's variables), stdout and stderr on one pipe, and
// waits. Returns the captured output decoded as UTF-8 (empty text when it is not valid UTF-8),
// untrimmed. Throws the launch's SystemError when the program cannot be started, and
// RepairError "操作失败：<file name>（<status>）" when it exits with any status but 0.
// Blocks the calling thread; any thread may call it.
// Each call is told to the observer the calling thread has installed (ToolCallsObserved).
// With `input` (a descriptor), the tool reads that instead of the program's own stdin; with
// `workingDirectory` (a directory's descriptor), it starts in that directory.
std::string run(const std::string& executable, const std::vector<std::string>& arguments, int input = -1,
                int workingDirectory = -1);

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

}  // namespace corvane
