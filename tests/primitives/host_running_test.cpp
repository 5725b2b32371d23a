/*
 * Starts real processes from bundles built in a temporary folder and checks that isRunning,
 * runningApplications and ensureStopped tell them apart by bundle identifier. Each executable is a
 * copy of /bin/sleep placed inside its bundle, and each process belongs to an Instance, so the
 * expected answers follow the order in which instances are started and stopped.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/repair_error.h"
#include "common/settings.h"
#include "platform/running_apps.h"
#include "primitives/host.h"
#include "tests/primitives/fixtures.h"
#include "tests/support/thrown.h"

extern char** environ;

namespace corvane {
namespace {

// A real instance of a bundle: `program` copied into it, started, and killed and reaped when
// the instance goes out of scope.
class Instance {
 public:
  // The argument "60" bounds the life of a process the test never gets to stop: sleep exits by
  // itself after a minute.
  explicit Instance(const std::string& executable) {
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv, environ), 0) << executable;
  }
  ~Instance() { stop(); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  int pid() const { return pid_; }
  // Waiting after the kill reaps the child, so a check made right afterwards no longer meets it.
  // Clearing the pid lets the destructor follow an explicit stop harmlessly; kill with pid 0 would
  // signal the test's own process group.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

std::vector<int> sorted(std::vector<int> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(Running, RealInstancesOfABundleAreFoundByIdentifier) {
  test::TempDir dir;
  const std::string id = "com.corvane.test.running." + std::to_string(::getpid());
  test::makeBundle(dir / "Apps/Sub Titles.app", id, "x", "/bin/sleep");
  // This identifier begins with the one searched for, so matching by prefix would wrongly count
  // it.
  test::makeBundle(dir / "Apps/Other.app", id + ".other", "x", "/bin/sleep");
  EXPECT_FALSE(isRunning(id));

  Instance other(dir / "Apps/Other.app/Contents/MacOS/x");
  EXPECT_FALSE(isRunning(id));

  Instance first(dir / "Apps/Sub Titles.app/Contents/MacOS/x");
  EXPECT_TRUE(isRunning(id));
  Instance second(dir / "Apps/Sub Titles.app/Contents/MacOS/x");
  EXPECT_EQ(sorted(platform::runningApplications(id)), sorted({first.pid(), second.pid()}));

  first.stop();
  EXPECT_TRUE(isRunning(id));
  second.stop();
  EXPECT_FALSE(isRunning(id));
}

TEST(Running, EnsureStoppedRefusesWhileTheTargetRunsWhateverTheCount) {
  test::TempDir dir;
  test::makeBundle(dir / "Corvane.app", corvaneID, "corvane", "/bin/sleep");
  // Needs a machine where no app with corvaneID is already running, otherwise this throws before
  // anything is started.
  ensureStopped();
  const std::string message = "RepairError: Corvane仍在运行，请退出Corvane后重试；不会强制结束进程。";
  Instance one(dir / "Corvane.app/Contents/MacOS/corvane");
  EXPECT_EQ(test::failureOf([] { ensureStopped(); }), message);
  {
    Instance two(dir / "Corvane.app/Contents/MacOS/corvane");
    EXPECT_EQ(test::failureOf([] { ensureStopped(); }), message);
  }
  // Nothing was signalled: the instance still runs until the test stops it.
  EXPECT_EQ(::kill(one.pid(), 0), 0);
  one.stop();
  ensureStopped();
}

}  // namespace
}  // namespace corvane
