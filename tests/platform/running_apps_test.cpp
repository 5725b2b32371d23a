#include "platform/running_apps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "common/system_error.h"
#include "tests/platform/hostile_files.h"
#include "tests/support/temp_tree.h"

namespace corvane::platform {
namespace {

using test::TempDir;

void makeBundle(const std::string& bundle, const std::string& identifier) {
  test::writeFile(bundle + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>\n");
  test::writeFile(bundle + "/Contents/MacOS/x", "");
}

std::vector<int> sorted(std::vector<int> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A process table of links and directories shaped like /proc, so that every kind of entry the
// scan meets can be laid out; the real table is exercised with real processes elsewhere.
TEST(RunningApplications, MatchesExecutablesInsideBundlesWithTheIdentifier) {
  TempDir dir;
  const std::string apps = dir / "Applications";
  makeBundle(apps + "/X.app", "com.test.x");
  makeBundle(apps + "/Outer.app", "com.test.outer");
  makeBundle(apps + "/Outer.app/Contents/Helpers/Inner.app", "com.test.inner");
  test::writeFile(apps + "/Broken.app/Contents/Info.plist", "not a plist");
  test::writeFile(apps + "/Broken.app/Contents/MacOS/x", "");

  const std::string proc = dir / "proc";
  test::makeSymlink(apps + "/X.app/Contents/MacOS/x", proc + "/100/exe");
  test::makeSymlink(apps + "/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x", proc + "/101/exe");
  test::makeDirs(proc + "/102");  // no readable executable: skipped
  test::makeSymlink(apps + "/X.app/Contents/MacOS/x (deleted)", proc + "/103/exe");
  test::makeSymlink("/usr/bin/sleep", proc + "/105/exe");
  test::makeSymlink(apps + "/Broken.app/Contents/MacOS/x", proc + "/106/exe");
  test::makeSymlink("100", proc + "/self");

  EXPECT_EQ(sorted(runningApplications("com.test.x", proc)), (std::vector<int>{100, 103}));
  EXPECT_EQ(runningApplications("com.test.outer", proc), std::vector<int>{101});
  EXPECT_EQ(runningApplications("com.test.inner", proc), std::vector<int>{101});
  EXPECT_TRUE(runningApplications("com.test.X", proc).empty());
  EXPECT_THROW(runningApplications("com.test.x", dir / "no-proc"), SystemError);
}

// Any bundle on the machine may run: one whose Info.plist is a named pipe, a link to /dev/zero
// or a 3 GiB file used to hang the scan or read until memory ran out. It is skipped, and the
// scan still finds the bundle it looks for.
TEST(RunningApplications, HostileBundlesElsewhereAreSkipped) {
  for (const test::HostileFile& hostile : {test::fifo, test::linkToZero, test::sparse3GiB}) {
    TempDir dir;
    makeBundle(dir / "X.app", "com.test.x");
    test::writeFile(dir / "Hostile.app/Contents/MacOS/x", "");
    hostile.make(dir / "Hostile.app/Contents/Info.plist");
    test::makeSymlink(dir / "Hostile.app/Contents/MacOS/x", dir / "proc/100/exe");
    test::makeSymlink(dir / "X.app/Contents/MacOS/x", dir / "proc/101/exe");
    EXPECT_EQ(test::withinSeconds(5,
                                  [&] {
                                    std::string pids;
                                    for (int pid : runningApplications("com.test.x", dir / "proc")) {
                                      pids += std::to_string(pid) + " ";
                                    }
                                    return pids;
                                  }),
              "101 ")
        << hostile.name;
  }
}

TEST(RunningApplications, OtherUsersProcessesAreLeftOut) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "only root can give a directory to another user";
  TempDir dir;
  makeBundle(dir / "X.app", "com.test.x");
  test::makeSymlink(dir / "X.app/Contents/MacOS/x", dir / "proc/104/exe");
  ASSERT_EQ(::lchown((dir / "proc/104").c_str(), 12345, 12345), 0);
  EXPECT_TRUE(runningApplications("com.test.x", dir / "proc").empty());
}

}  // namespace
}  // namespace corvane::platform
