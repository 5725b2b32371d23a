/*
 * Drives LockFile against files in temporary directories: two holders in one process, paths that
 * open must refuse, and the descriptors a child started by runProcess inherits. Opening and
 * locking are separate steps, so a test opens first and then asks tryLockExclusive, which answers
 * false when no descriptor is open. The refusals run in a child process with a time limit, because
 * opening a named pipe may block.
 */
#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "platform/process.h"
#include "tests/platform/hostile_files.h"
#include "tests/support/temp_tree.h"

namespace corvane::platform {
namespace {

TEST(LockFile, TwoOpensInOneProcessConflictUntilTheHolderCloses) {
  test::TempDir dir;
  const std::string path = dir / "repair.lock";
  LockFile first;
  ASSERT_TRUE(first.open(path));
  ASSERT_TRUE(first.tryLockExclusive());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LockFile second;
  ASSERT_TRUE(second.open(path));
  // The lock has to belong to the open file: fcntl record locks belong to the process, so with
  // those this second attempt would succeed.
  EXPECT_FALSE(second.tryLockExclusive());

  LockFile moved = std::move(first);
  // The moved-from object is used on purpose; the lock now lives in moved alone, and second is
  // still shut out.
  EXPECT_FALSE(first.tryLockExclusive()) << "the moved-from lock kept a descriptor";
  EXPECT_FALSE(second.tryLockExclusive());
  moved.close();
  // Closing twice must do no harm.
  moved.close();
  EXPECT_TRUE(second.tryLockExclusive());
}

TEST(LockFile, OpenFailsInAMissingDirectory) {
  test::TempDir dir;
  LockFile lock;
  EXPECT_FALSE(lock.open(dir / "missing/repair.lock"));
  EXPECT_FALSE(lock.tryLockExclusive());
}

// The lock path lies in the customer's home, where anything may stand: a link there is not
// followed (a dangling one used to create its target outside), and only a regular file carries
// the lock; a named pipe does not hold up the open.
TEST(LockFile, OpenRefusesALinkOrAnythingButARegularFile) {
  test::TempDir dir;
  test::makeDirs(dir / "outside");
  test::writeFile(dir / "outside/file", "");
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } rows[] = {
      {"a dangling link to a place outside", [&](const std::string& p) { test::makeSymlink(dir / "outside/target", p); }},
      {"a link to a regular file", [&](const std::string& p) { test::makeSymlink(dir / "outside/file", p); }},
      {test::linkToNull.name, test::linkToNull.make},
      {test::fifo.name, test::fifo.make},
  };
  for (const auto& row : rows) {
    // The row's offset in the array gives each object its own path, lock-0 to lock-3.
    const std::string path = dir / ("lock-" + std::to_string(&row - rows));
    row.make(path);
    EXPECT_EQ(test::withinSeconds(5, [&] {
                LockFile lock;
                return std::string(lock.open(path) ? "opened" : "refused") +
                       (lock.tryLockExclusive() ? ", a descriptor left open" : "");
              }),
              "refused")
        << row.name;
  }
  // The child shares the file system, so a target it created through the dangling link would show
  // here.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "outside/target")));
}

// fd number -> what it points to, from `ls -l /proc/self/fd/` as the child sees it.
std::map<int, std::string> childDescriptors(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The number stands between the last space before the arrow and the arrow: "... 12:00 3 -> /x"
    // gives 3. Lines without an arrow, such as the total, were skipped.
    auto start = line.rfind(' ', arrow - 1) + 1;
    fds[std::stoi(line.substr(start, arrow - start))] = line.substr(arrow + 4);
  }
  return fds;
}

TEST(LockFile, ChildProcessesInheritNeitherTheLockNorTheOutputPipe) {
  test::TempDir dir;
  LockFile lock;
  ASSERT_TRUE(lock.open(dir / "repair.lock"));
  ASSERT_TRUE(lock.tryLockExclusive());
  // /proc/self is resolved by ls, so the listing shows the descriptors of the child, not of this
  // test.
  ProcessOutput listing = runProcess("/bin/ls", {"-l", "/proc/self/fd/"});
  ASSERT_EQ(listing.status, 0);
  std::map<int, std::string> fds = childDescriptors(listing.bytes);
  ASSERT_TRUE(fds.count(1) && fds.count(2)) << listing.bytes;
  // Both outputs go to one pipe, whose name then serves to spot further copies of it below.
  EXPECT_EQ(fds[1], fds[2]);
  for (const auto& [fd, target] : fds) {
    if (fd < 3) continue;
    EXPECT_EQ(target.find("repair.lock"), std::string::npos) << listing.bytes;
    EXPECT_NE(target, fds[1]) << "a copy of the output pipe leaked: " << listing.bytes;
  }
}

}  // namespace
}  // namespace corvane::platform
