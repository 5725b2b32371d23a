/*
 * Drives run with small shell scripts and system tools, and checks the text it returns or the way
 * it fails. A tool that succeeds gives its stdout and stderr as one string, which is empty when
 * the bytes are not UTF-8. A tool that started and ended badly gives a RepairError, while one that
 * could not be started gives a SystemError. One test forks a child to stand for a program killed
 * while its tool works.
 */
#include "primitives/run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "platform/file_system.h"
#include "tests/primitives/fixtures.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

using test::failureOf;
using test::writeScript;

TEST(Run, StdoutAndStderrInterleavedInWriteOrderUntrimmed) {
  test::TempDir dir;
  std::string tool = writeScript(dir / "tool", "printf 'out 1\\n'; printf 'warn 1\\n' >&2; printf 'out 2\\n'; printf 'warn 2\\n' >&2\n");
  EXPECT_EQ(run(tool, {}), "out 1\nwarn 1\nout 2\nwarn 2\n");
  EXPECT_EQ(run(writeScript(dir / "quiet", "exit 0\n"), {}), "");
}

TEST(Run, ArgumentsReachTheToolWholeAndLiteral) {
  test::TempDir dir;
  std::string tool = writeScript(dir / "args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  // Each argument is printed inside brackets, so the empty one shows as [] and a path split at its
  // space would show as two. A shell in between would expand * and $HOME.
  std::vector<std::string> arguments = {"/Users/x/Library/Application Support/com.corvane", "", "*", "$HOME",
                                        "a'b\"c", "-sk"};
  EXPECT_EQ(run(tool, arguments),
            "[/Users/x/Library/Application Support/com.corvane]\n[]\n[*]\n[$HOME]\n[a'b\"c]\n[-sk]\n");
}

// Whatever the caller's environment holds, a tool sees exactly the three variables the runner
// sets; the working directory is inherited.
TEST(Run, EnvironmentIsTheRunnersOwnAndWorkingDirectoryIsInherited) {
  test::TempDir dir;
  const std::string home = platform::homeDirectory();
  const std::string bin = dir / "bin";
  const char* hostile[][2] = {{"TAR_OPTIONS", "--absolute-names"}, {"GZIP", "-S .x"}, {"LC_ALL", "C"},
                              {"LANG", "C"}, {"PATH", bin.c_str()}, {"CORVANE_RUN_TEST_VALUE", "leaked"}};
  // An absent value is kept apart from an empty one, so a variable that was unset is unset again
  // afterwards.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : hostile) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  // Both tools run while the hostile values are set, and their output is checked after the old
  // values are back, so a failed check leaves the environment restored.
  const std::string environment = run("/usr/bin/env", {});
  std::string tool = writeScript(dir / "pwd", "printf '%s|' \"$LC_ALL\"; pwd\n");
  const std::string printed = run(tool, {});
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  EXPECT_EQ(environment, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C.UTF-8\nHOME=" + home + "\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(printed, "C.UTF-8|" + std::string(cwd) + "\n");
}

// A descriptor given as the input is the tool's stdin, read from its current offset, which the
// tool then shares.
TEST(Run, GivenInputIsTheToolsStdinFromItsOffset) {
  test::TempDir dir;
  platform::ScratchFile input(dir.path());
  input.write("first\nsecond\n", 13);
  // The text is 6 + 7 bytes. From offset 0 head takes the first 6, which leaves the shared offset
  // at 6, where cat finds the second line.
  input.rewind();
  EXPECT_EQ(run("/usr/bin/head", {"-c", "6"}, input.descriptor()), "first\n");
  EXPECT_EQ(run("/usr/bin/cat", {}, input.descriptor()), "second\n");
  EXPECT_EQ(run("/usr/bin/cat", {}, input.descriptor()), "") << "read to its end already";
  input.rewind();
  EXPECT_EQ(run("/usr/bin/cat", {}, input.descriptor()), "first\nsecond\n");
}

TEST(Run, NonZeroStatusIsTheShortSentenceWithoutTheOutput) {
  test::TempDir dir;
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      {"echo secret; exit 1\n", "操作失败：tar（1）"},
      {"echo secret >&2; exit 2\n", "操作失败：tar（2）"},
      {"exit 127\n", "操作失败：tar（127）"},
      {"exit 255\n", "操作失败：tar（255）"},
      // Killed by a signal: the status is the signal's number.
      {"echo secret; kill -9 $$\n", "操作失败：tar（9）"},
      {"kill -TERM $$\n", "操作失败：tar（15）"},
  };
  for (const Case& c : cases) {
    // Each script replaces the last one at the same path, so the name in the message stays tar,
    // the path's last component.
    std::string tool = writeScript(dir / "bin/tar", c.script);
    EXPECT_EQ(failureOf([&] { run(tool, {"-tzf", "a.tar.gz"}); }), "RepairError: " + c.expected) << c.script;
  }
  std::string spaced = writeScript(dir / "Application Support/my tool", "exit 3\n");
  EXPECT_EQ(failureOf([&] { run(spaced, {}); }), "RepairError: 操作失败：my tool（3）");
}

TEST(Run, OutputThatIsNotUtf8GivesTheEmptyText) {
  test::TempDir dir;
  struct Case {
    std::string bytes;  // as printf octal escapes
    std::string expected;
  } cases[] = {
      {"\\377\\376", ""},
      {"ok \\303", ""},               // truncated sequence at the end
      {"\\300\\257", ""},             // overlong "/"
      {"\\355\\240\\200", ""},        // a surrogate
      {"\\364\\220\\200\\200", ""},   // above U+10FFFF
      {"\\344\\270\\255\\346\\226\\207\\n", "中文\n"},
      {"\\360\\237\\230\\200", "\xF0\x9F\x98\x80"},
  };
  // The script's printf turns the octal escapes into raw bytes: \344\270\255 becomes E4 B8 AD,
  // which is 中. One bad sequence empties the whole text, so "ok \303" does not even give "ok ".
  for (const Case& c : cases) {
    std::string tool = writeScript(dir / "bytes", "printf '" + c.bytes + "'\n");
    EXPECT_EQ(run(tool, {}), c.expected) << c.bytes;
  }
}

TEST(Run, ReadsToTheEndBeforeWaitingSoLargeAndLateOutputArrives) {
  test::TempDir dir;
  // More than a pipe holds, so a runner that waited before reading would hang; and a
  // background process that keeps the output open until after the tool exited.
  std::string tool = writeScript(dir / "big", "head -c 1000000 /dev/zero | tr '\\0' x; (sleep 0.2; echo late) &\n");
  // The background subshell inherits the output and holds it open for about 0.2 s after the script
  // exits. Its "late" and newline are the 5 bytes after the million.
  std::string output = run(tool, {});
  EXPECT_EQ(output.size(), 1000000u + 5u);
  EXPECT_EQ(output.substr(1000000), "late\n");
}

// Whether process `pid` has ended: gone, or a zombie that nobody has reaped yet.
bool ended(const std::string& pid) {
  std::string stat;
  try {
    stat = test::readFile("/proc/" + pid + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  // The state letter follows the command name, which stands in parentheses and may hold a
  // parenthesis itself, hence the search for the last one. With "12 (sleep) S 1" the text there is
  // ") S ", so the process still runs.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0 || stat.compare(close, 4, ") X ") == 0;
}

// A program killed while its tool works leaves no tool behind: the tool goes with it.
TEST(Run, AToolDoesNotOutliveTheProgramThatStartedIt) {
  test::TempDir dir;
  const std::string pidFile = dir / "pid";
  // The number is written under another name and then moved, so a reader finds either no file or a
  // complete one. The exec keeps the shell's process number, which therefore becomes that of the
  // sleep.
  const std::string tool = writeScript(dir / "slow", "echo $$ > '" + pidFile + ".new'\nmv '" + pidFile + ".new' '" +
                                                         pidFile + "'\nexec sleep 60\n");
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  // The child plays the program that gets killed. It leaves through _exit even when run throws, so
  // it never continues into the rest of the tests.
  if (program == 0) {
    try {
      run(tool, {});
    } catch (...) {
    }
    ::_exit(0);
  }
  const auto started = std::chrono::steady_clock::now();
  std::string pid;
  while (pid.empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    try {
      pid = test::readFile(pidFile);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_FALSE(pid.empty()) << "the tool never started";
  pid.erase(pid.find_last_not_of('\n') + 1);
  // The tool may end a moment after the program, so it gets up to 10 s, well short of the 60 s
  // after which the sleep would end by itself.
  const auto killed = std::chrono::steady_clock::now();
  while (!ended(pid) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool toolEnded = ended(pid);
  if (!toolEnded) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(toolEnded) << "the tool (process " << pid << ") still runs after the program was killed";
}

TEST(Run, LaunchFailureIsThePlatformsErrorNotTheToolMessage) {
  test::TempDir dir;
  test::writeFile(dir / "not-executable", "#!/bin/sh\necho hi\n");
  struct Case {
    std::string path;
    int errnum;
  } cases[] = {
      {dir / "missing/tar", ENOENT},
      {dir / "not-executable", EACCES},
      {dir.path(), EACCES},
  };
  for (const Case& c : cases) {
    // The error type sets a failed launch apart from a tool that ran and exited with 127, which
    // gives a RepairError.
    auto error = test::thrown<SystemError>([&] { run(c.path, {}); });
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error->errnum(), c.errnum) << c.path;
    EXPECT_EQ(error->operation(), "启动");
  }
  EXPECT_EQ(failureOf([&] { run(dir / "missing/tar", {}); }),
            "SystemError: 无法启动“" + (dir / "missing/tar") + "”：文件或文件夹不存在。");
}

}  // namespace
}  // namespace corvane
