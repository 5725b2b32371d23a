#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "platform/process.h"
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
  EXPECT_FALSE(second.tryLockExclusive());

  LockFile moved = std::move(first);
  EXPECT_FALSE(first.isOpen());
  EXPECT_FALSE(second.tryLockExclusive());
  moved.close();
  moved.close();
  EXPECT_TRUE(second.tryLockExclusive());
}

TEST(LockFile, OpenFailsInAMissingDirectory) {
  test::TempDir dir;
  LockFile lock;
  EXPECT_FALSE(lock.open(dir / "missing/repair.lock"));
  EXPECT_FALSE(lock.tryLockExclusive());
}

// fd number -> what it points to, from `ls -l /proc/self/fd/` as the child sees it.
std::map<int, std::string> childDescriptors(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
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
  ProcessOutput listing = runProcess("/bin/ls", {"-l", "/proc/self/fd/"});
  ASSERT_EQ(listing.status, 0);
  std::map<int, std::string> fds = childDescriptors(listing.bytes);
  ASSERT_TRUE(fds.count(1) && fds.count(2)) << listing.bytes;
  EXPECT_EQ(fds[1], fds[2]);
  for (const auto& [fd, target] : fds) {
    if (fd < 3) continue;
    EXPECT_EQ(target.find("repair.lock"), std::string::npos) << listing.bytes;
    EXPECT_NE(target, fds[1]) << "a copy of the output pipe leaked: " << listing.bytes;
  }
}

}  // namespace
}  // namespace corvane::platform
