/*
 * Assembles one shell command line per tool run, sends the child's output and error streams to
 * files in a temporary directory, and reads them back once the shell returns. Both public entry
 * points end in run() and differ only in the command prefix and the directory the program comes
 * from.
 */
#include "tests/tools/tool_run.h"

#include "tests/support/programs_for_others.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {

std::string shellQuoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, \' added and
    // the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

namespace {

ToolRun run(const std::string& prefix, const std::string& program,
            const std::vector<std::string>& arguments, const std::string& input = "/dev/null") {
  TempDir capture;
  // The prefix stays unquoted because it holds several shell words; timeout comes after it and so
  // runs as the same user as the tool.
  std::string command = prefix + "timeout -k 5 " + std::to_string(toolTimeLimit) + " " + shellQuoted(program);
  for (const std::string& argument : arguments) command += " " + shellQuoted(argument);
  command += " >" + shellQuoted(capture / "out") + " 2>" + shellQuoted(capture / "err") + " <" + shellQuoted(input);
  ToolRun result;
  result.status = shell(command);
  result.out = readFile(capture / "out");
  result.err = readFile(capture / "err");
  return result;
}

}  // namespace

ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments, const std::string& input) {
  return run("", std::string(CORVANE_TEST_TOOL_DIR) + "/" + tool, arguments, input);
}

ToolRun runToolWithoutPrivileges(const std::string& tool, const std::vector<std::string>& arguments) {
  if (!runningAsRoot()) return runTool(tool, arguments);
  return run("setpriv --reuid=nobody --regid=nogroup --clear-groups ", buildToolsForOthers() / tool, arguments);
}

}  // namespace corvane::test
