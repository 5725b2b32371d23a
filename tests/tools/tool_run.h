// Running one of the build's own tools as a child process, as the repair does.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

struct ToolRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `text` in single quotes for /bin/sh.
std::string shellQuoted(const std::string& text);

// The status of a tool run that was still going after toolTimeLimit seconds and was stopped.
constexpr int toolTimedOut = 124;
constexpr int toolTimeLimit = 60;

// Runs CORVANE_TEST_TOOL_DIR/`tool` with `arguments` (each passed as one argument) and the file
// `input` as its standard input, and waits, at most toolTimeLimit seconds: a tool that would
// wait for good (on a FIFO, say) fails its test with status toolTimedOut instead of hanging the
// suite.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments,
                const std::string& input = "/dev/null");

// runTool() for a user without privileges: as root (who opens any file), the tool runs as
// "nobody", so what it is to reach must be open to others; otherwise as this user.
ToolRun runToolWithoutPrivileges(const std::string& tool, const std::vector<std::string>& arguments);

}  // namespace corvane::test
