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

// Runs CORVANE_TEST_TOOL_DIR/`tool` with `arguments` (each passed as one argument) and waits.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments);

}  // namespace corvane::test
