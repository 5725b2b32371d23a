// The one way the system runs another program.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Runs `executable` with exactly `arguments` (no shell) in the runner's own environment (see
// platform::runProcess: none of the caller's variables), stdout and stderr on one pipe, and
// waits. Returns the captured output decoded as UTF-8 (empty text when it is not valid UTF-8),
// untrimmed. Throws the launch's SystemError when the program cannot be started, and
// RepairError "操作失败：<file name>（<status>）" when it exits with any status but 0.
// Blocks the calling thread; any thread may call it.
std::string run(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace corvane
