/*
 * Gives a test a real mounted file system, directly as root or by running that test again in a
 * child inside its own namespaces. The child sees itself as root, so ranAsRootOfAMountNamespace()
 * returns false there and the body runs, which ends the recursion. The parent turns the child's
 * exit status and gtest output into its own pass, skip or failure.
 */
#include "tests/engine/test_mount.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "tests/engine/customer_machine.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {
namespace {

bool isMountPoint(const std::string& path) { return shell("mountpoint -q " + shellQuoted(path)) == 0; }

// The text between `from` and the next `to` in `text`, or empty.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t start = text.find(from);
  if (start == std::string::npos) return "";
  const size_t end = text.find(to, start + from.size());
  // Without a closing `to`, everything after `from` is returned.
  return text.substr(start + from.size(), end == std::string::npos ? std::string::npos : end - start - from.size());
}

}  // namespace

bool ranAsRootOfAMountNamespace() {
  if (runningAsRoot()) return false;
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test.test_suite_name()) + "." + test.name();
  // Resolved here because /proc/self inside the shell would name another process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const TempDir dir;
  const std::string log = dir / "output";
  // Through the shell, so that the child keeps this process's environment (the sanitizers'
  // settings among it).
  const int status = shell("unshare -Urm -- " + shellQuoted(self) + " " + shellQuoted("--gtest_filter=" + name) +
                           " > " + shellQuoted(log) + " 2>&1");
  const std::string output = readFile(log);
  // Status 0 alone could mean that the filter matched no test, and an OK line alone could precede
  // a failure at exit.
  if (output.find("[       OK ] " + name) != std::string::npos && status == 0) return true;
  if (output.find("[  SKIPPED ] " + name) != std::string::npos && status == 0) {
    const std::string reason = between(output, "Skipped\n", "\n[  SKIPPED ]");
    // GTEST_SKIP returns without a value, so it needs a void lambda; it leaves only that lambda.
    [&] { GTEST_SKIP() << reason; }();
    return true;
  }
  // With no RUN line the child never reached the test, so this counts as a skip.
  if (output.find("[ RUN      ] " + name) == std::string::npos) {
    [&] {
      GTEST_SKIP() << "mounting needs root or a user and mount namespace (unshare -Urm), which this system refuses: "
                   << output;
    }();
    return true;
  }
  ADD_FAILURE() << "as root of a user and mount namespace:\n" << output;
  return true;
}

TestMount::TestMount(const std::string& path, const std::string& command) : path_(path) {
  if (!runningAsRoot()) {
    why_ = "mounting a file system needs root";
    return;
  }
  const platform::ProcessOutput output = platform::runProcess("/bin/sh", {"-c", command});
  mounted_ = output.status == 0 && isMountPoint(path);
  if (!mounted_) why_ = "cannot mount here (" + command + "): " + output.bytes;
}

TestMount::~TestMount() {
  // A command of several mounts may have stacked more than one before it failed.
  for (int attempt = 0; attempt < 8 && isMountPoint(path_); ++attempt) {
    // Each pass takes off one layer; the limit of 8 ends the loop if unmounting keeps failing.
    if (shell("umount " + shellQuoted(path_) + " 2>/dev/null") != 0) shell("umount -l " + shellQuoted(path_));
  }
}

std::string tmpfsCommand(const std::string& path, const std::string& size) {
  return "mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs " + shellQuoted(path);
}

}  // namespace corvane::test
