#include "tests/tools/tool_run.h"

#include "tests/support/temp_tree.h"

namespace corvane::test {

namespace {

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    if (c == '\'') {
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

ToolRun run(const std::string& prefix, const std::string& tool,
            const std::vector<std::string>& arguments) {
  TempDir capture;
  std::string command = prefix + "timeout -k 5 " + std::to_string(toolTimeLimit) + " " +
                        quoted(std::string(CORVANE_TEST_TOOL_DIR) + "/" + tool);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  command += " >" + quoted(capture / "out") + " 2>" + quoted(capture / "err") + " </dev/null";
  ToolRun result;
  result.status = shell(command);
  result.out = readFile(capture / "out");
  result.err = readFile(capture / "err");
  return result;
}

}  // namespace

ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments) {
  return run("", tool, arguments);
}

ToolRun runToolWithoutPrivileges(const std::string& tool, const std::vector<std::string>& arguments) {
  return run(runningAsRoot() ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "", tool,
             arguments);
}

}  // namespace corvane::test
