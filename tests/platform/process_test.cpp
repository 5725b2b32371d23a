// Starting a child process: what it is given (arguments, environment, stdin, working
// directory), what comes back (its output in write order, to the end, and its status), that it
// does not outlive the thread that started it, and the start's failure.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "common/system_error.h"
#include "platform/file_system.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane::platform {
namespace {

using test::writeScript;

TEST(Process, StdoutAndStderrInterleavedInWriteOrderUntrimmed) {
  test::TempDir dir;
  std::string tool = writeScript(dir / "tool", "printf 'out 1\\n'; printf 'warn 1\\n' >&2; printf 'out 2\\n'; printf 'warn 2\\n' >&2\n");
  EXPECT_EQ(runProcess(tool, {}).bytes, "out 1\nwarn 1\nout 2\nwarn 2\n");
  EXPECT_EQ(runProcess(writeScript(dir / "quiet", "exit 0\n"), {}).bytes, "");
}

// The exit code, or the number of the signal that killed the child; what it printed before
// comes back either way.
TEST(Process, StatusIsTheExitCodeOrTheSignal) {
  test::TempDir dir;
  const std::pair<std::string, int> cases[] = {
      {"echo said; exit 0\n", 0}, {"echo said; exit 3\n", 3}, {"echo said; exit 255\n", 255},
      {"echo said; kill -9 $$\n", 9}, {"echo said; kill -TERM $$\n", 15}};
  for (const auto& [script, status] : cases) {
    const ProcessOutput output = runProcess(writeScript(dir / "tool", script), {});
    EXPECT_EQ(output.status, status) << script;
    EXPECT_EQ(output.bytes, "said\n") << script;
  }
}

TEST(Process, ArgumentsReachTheChildWholeAndLiteral) {
  test::TempDir dir;
  std::string tool = writeScript(dir / "args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  std::vector<std::string> arguments = {"/Users/x/Library/Application Support/com.corvane", "", "*", "$HOME",
                                        "a'b\"c", "-sk"};
  EXPECT_EQ(runProcess(tool, arguments).bytes,
            "[/Users/x/Library/Application Support/com.corvane]\n[]\n[*]\n[$HOME]\n[a'b\"c]\n[-sk]\n");
}

// Whatever the caller's environment holds, a child sees exactly the three variables the runner
// sets; the working directory is inherited.
TEST(Process, EnvironmentIsTheRunnersOwnAndWorkingDirectoryIsInherited) {
  test::TempDir dir;
  const std::string home = homeDirectory();
  const std::string bin = dir / "bin";
  const char* hostile[][2] = {{"TAR_OPTIONS", "--absolute-names"}, {"GZIP", "-S .x"}, {"LC_ALL", "C"},
                              {"LANG", "C"}, {"PATH", bin.c_str()}, {"CORVANE_RUN_TEST_VALUE", "leaked"}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : hostile) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  const std::string environment = runProcess("/usr/bin/env", {}).bytes;
  std::string tool = writeScript(dir / "pwd", "printf '%s|' \"$LC_ALL\"; pwd\n");
  const std::string printed = runProcess(tool, {}).bytes;
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  EXPECT_EQ(environment, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C.UTF-8\nHOME=" + home + "\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(printed, "C.UTF-8|" + std::string(cwd) + "\n");
}

// A directory's descriptor given as the working directory is where the child starts, even after
// that directory was renamed.
TEST(Process, GivenWorkingDirectoryIsTheHeldOneWhateverItsName) {
  test::TempDir dir;
  test::makeDirs(dir / "first");
  const int held = ::open((dir / "first").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::rename((dir / "first").c_str(), (dir / "second").c_str()), 0);
  const std::string printed = runProcess("/bin/pwd", {"-P"}, -1, held).bytes;
  ::close(held);
  char real[4096];
  ASSERT_NE(::realpath((dir / "second").c_str(), real), nullptr);
  EXPECT_EQ(printed, std::string(real) + "\n");
}

// A descriptor given as the input is the child's stdin, read from its current offset, which the
// child then shares.
TEST(Process, GivenInputIsTheChildsStdinFromItsOffset) {
  test::TempDir dir;
  ScratchFile input(dir.path());
  input.write("first\nsecond\n", 13);
  input.rewind();
  EXPECT_EQ(runProcess("/usr/bin/head", {"-c", "6"}, input.descriptor()).bytes, "first\n");
  EXPECT_EQ(runProcess("/usr/bin/cat", {}, input.descriptor()).bytes, "second\n");
  EXPECT_EQ(runProcess("/usr/bin/cat", {}, input.descriptor()).bytes, "") << "read to its end already";
  input.rewind();
  EXPECT_EQ(runProcess("/usr/bin/cat", {}, input.descriptor()).bytes, "first\nsecond\n");
}

TEST(Process, ReadsToTheEndBeforeWaitingSoLargeAndLateOutputArrives) {
  test::TempDir dir;
  // More than a pipe holds, so a runner that waited before reading would hang; and a
  // background process that keeps the output open until after the child exited.
  std::string tool = writeScript(dir / "big", "head -c 1000000 /dev/zero | tr '\\0' x; (sleep 0.2; echo late) &\n");
  std::string output = runProcess(tool, {}).bytes;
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
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0 || stat.compare(close, 4, ") X ") == 0;
}

// A program killed while its child works leaves no child behind: the child goes with it.
TEST(Process, AChildDoesNotOutliveTheProgramThatStartedIt) {
  test::TempDir dir;
  const std::string pidFile = dir / "pid";
  const std::string tool = writeScript(dir / "slow", "echo $$ > '" + pidFile + ".new'\nmv '" + pidFile + ".new' '" +
                                                         pidFile + "'\nexec sleep 60\n");
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    try {
      runProcess(tool, {});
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
  ASSERT_FALSE(pid.empty()) << "the child never started";
  pid.erase(pid.find_last_not_of('\n') + 1);
  const auto killed = std::chrono::steady_clock::now();
  while (!ended(pid) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool childEnded = ended(pid);
  if (!childEnded) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(childEnded) << "the child (process " << pid << ") still runs after the program was killed";
}

TEST(Process, StartFailureIsASystemError) {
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
    auto error = test::thrown<SystemError>([&] { runProcess(c.path, {}); });
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error->errnum(), c.errnum) << c.path;
    EXPECT_EQ(error->operation(), "启动");
  }
}

}  // namespace
}  // namespace corvane::platform
