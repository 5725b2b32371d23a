// The application on volumes that are not an ordinary local disk: mounted read-only, the run
// stops in preflight; on a file system that cannot exchange two entries atomically (a FUSE
// mount, here bindfs), it stops at the exchange. Either way nothing of the application or its
// data changes. A user who is not root runs each case as root of a user and mount namespace;
// bindfs skips where FUSE refuses to mount there.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/system_error.h"
#include "platform/file_system.h"
#include "tests/engine/customer_machine.h"
#include "tests/engine/test_mount.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

// The access test sees the read-only mount even as root, before anything is written: the
// backup root is not created.
TEST(ForeignFileSystem, ReadOnlyApplicationVolumeFailsInPreflight) {
  if (ranAsRootOfAMountNamespace()) return;
  CustomerMachine machine;
  const std::string applications = fs::path(machine.application).parent_path().string();
  const std::string quoted = shellQuoted(applications);
  const TestMount readOnly(applications, "mount --bind " + quoted + " " + quoted + " && mount -o remount,bind,ro " + quoted);
  if (!readOnly.mounted()) GTEST_SKIP() << "a read-only mount is made with a bind mount: " << readOnly.why();
  const std::string before = machine.snapshot();

  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(run.outcome, "应用所在目录不可写，请由本机管理员协助；原应用和数据未改动。") << run.output;
  EXPECT_TRUE(run.statuses.empty());
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_FALSE(fs::exists(machine.backupRoot));
}

// bindfs passes renames through but refuses RENAME_EXCHANGE, which the test first makes sure
// of. The run gets as far as the exchange, announces it, and keeps the old bundle and the
// staged one where they are.
TEST(ForeignFileSystem, NoAtomicExchangeKeepsTheOldBundle) {
  if (ranAsRootOfAMountNamespace()) return;
  if (!fs::exists("/usr/bin/bindfs")) GTEST_SKIP() << "a FUSE file system is made with bindfs, not installed here";
  CustomerMachine machine;
  const TempDir backing;
  const std::string applications = fs::path(machine.application).parent_path().string();
  fs::rename(machine.application, backing / "Corvane.app");
  const TestMount fuse(applications, "bindfs " + shellQuoted(backing.path()) + " " + shellQuoted(applications));
  if (!fuse.mounted()) GTEST_SKIP() << "a FUSE file system is made with bindfs: " << fuse.why();
  makeDirs(applications + "/probe-a");
  makeDirs(applications + "/probe-b");
  const platform::HeldDirectory probes = platform::HeldDirectory::open(applications);
  const int refusal = platform::exchange(probes, "probe-a", probes, "probe-b");
  const bool exchanges = refusal == 0;
  fs::remove(applications + "/probe-a");
  fs::remove(applications + "/probe-b");
  if (exchanges) GTEST_SKIP() << "this bindfs exchanges entries atomically: it is no foreign file system";
  const std::string before = machine.snapshot();

  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(run.outcome, "无法原子替换应用，旧版及备份保留。") << run.output;
  EXPECT_EQ(run.statuses, std::vector<std::string>(successStatuses().begin(), successStatuses().begin() + 3));
  EXPECT_EQ(machine.snapshot(), before);
  ASSERT_EQ(machine.stagingDirectories().size(), 1u);
  EXPECT_EQ(bundleVersion(machine.stagingDirectories().front() + "/Corvane.app"), "21.8.3");
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_FALSE(fs::exists(machine.backupDirectories().front() + "/result.json"));
  // The log says why, in the words of the file system's refusal.
  const std::string log = readFile(machine.backupDirectories().front() + "/repair.log");
  const std::string why = SystemError("交换", "", refusal).description();
  EXPECT_NE(log.find("交换未成功："), std::string::npos) << log;
  EXPECT_NE(log.find(why.substr(why.find("：") + 3)), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::test
