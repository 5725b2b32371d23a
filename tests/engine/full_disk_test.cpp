// A volume that fills up during the run: the backup's copies, the download and the extraction
// each end the run with a sentence, and the application and its data stay as they were. The
// volume is a real 1 MiB tmpfs and the ENOSPC is real; where the space check before the copies
// would refuse first, the --free-space seam lets the run past it. A user who is not root runs
// each case as root of a user and mount namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/system_error.h"
#include "tests/engine/customer_machine.h"
#include "tests/engine/test_mount.h"
#include "tests/server/package_server.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

const std::string backingUp = "正在备份本机数据和旧版应用……";
// More than the 1 MiB volume holds.
const std::string twoMebibytes(2 << 20, 'x');
// Free space far above any requirement, for runs that must get past the space check.
const std::vector<std::string> plentyOfSpace = {"--free-space", "1000000000000"};

class FullDisk : public LoopbackAuthoritySuite {
 protected:
  // Mounts a 1 MiB tmpfs on `path` (created when missing) for the rest of the test. False, with
  // the test skipped, where that cannot be done.
  bool smallVolumeOn(const std::string& path) {
    makeDirs(path);
    volume_ = std::make_unique<TestMount>(path, tmpfsCommand(path, "1m"));
    if (volume_->mounted()) return true;
    [&] { GTEST_SKIP() << "a full disk is made with a small tmpfs: " << volume_->why(); }();
    return false;
  }

  // The run failed after the status texts `statuses`, and the application and its data are
  // what they were before it.
  void expectFailedUnchanged(const DriverRun& run, const std::vector<std::string>& statuses) {
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.statuses, statuses);
    EXPECT_EQ(machine.snapshot(), before_);
    EXPECT_EQ(bundleVersion(machine.application), "21.6");
  }

  void takeSnapshot() { before_ = machine.snapshot(); }

  // Puts the application's directory on a small volume, the application copied back onto it
  // from `work`. False, with the test skipped, where that cannot be done.
  bool applicationOnSmallVolume(const TempDir& work) {
    const std::string aside = work / "Corvane.app";
    fs::rename(machine.application, aside);
    if (!smallVolumeOn(fs::path(machine.application).parent_path().string())) return false;
    EXPECT_EQ(shell("cp -a " + shellQuoted(aside) + " " + shellQuoted(machine.application)), 0);
    return true;
  }

  CustomerMachine machine;  // declared before the volume, which is unmounted first

 private:
  std::unique_ptr<TestMount> volume_;
  std::string before_;
};

// On the small volume itself the space check refuses before the first byte is copied.
TEST_F(FullDisk, SpaceCheckRefusesBeforeTheCopies) {
  if (ranAsRootOfAMountNamespace()) return;
  if (!smallVolumeOn(machine.backupRoot)) return;
  takeSnapshot();
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  EXPECT_EQ(run.outcome, "磁盘空间不足，无法保证完整备份；请释放空间后重试。") << run.output;
  expectFailedUnchanged(run, {});
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_EQ(entryNames(machine.backupDirectories().front()), std::vector<std::string>{"repair.log"});
}

struct CopyCase {
  const char* label;
  std::string CustomerMachine::*tree;  // the tree given a file that does not fit on the volume
  std::string bigFile;                 // its path in that tree
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.label; }

class FullDiskDuringCopy : public FullDisk, public testing::WithParamInterface<CopyCase> {};

// ditto runs out of room copying the tree that holds the large file: the run stops with ditto's
// failure, after the backup's status text only.
TEST_P(FullDiskDuringCopy, CopyFailsWithDittosSentence) {
  if (ranAsRootOfAMountNamespace()) return;
  const CopyCase& c = GetParam();
  writeFile(machine.*c.tree + "/" + c.bigFile, twoMebibytes);
  if (!smallVolumeOn(machine.backupRoot)) return;
  takeSnapshot();
  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), plentyOfSpace));
  EXPECT_EQ(run.outcome, "操作失败：ditto（1）") << run.output;
  expectFailedUnchanged(run, {backingUp});
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullDiskDuringCopy,
    testing::Values(CopyCase{"data", &CustomerMachine::data, "large.bin"},
                    CopyCase{"application", &CustomerMachine::application, "Contents/Resources/large.bin"}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.label); });

// The backup fits, the 4 MiB package does not: the download fails with the write's own error,
// and what fitted stays under the partial body's hidden name for a later run, never at the
// package's name.
TEST_F(FullDisk, DownloadFailsWithTheWritesErrorAndKeepsWhatFitsUnderThePartialName) {
  if (ranAsRootOfAMountNamespace()) return;
  const TempDir served;
  const std::string name = "corvane-serato-21.8.3-intel.app.tar.gz";
  writeFile(served / name, std::string(4 << 20, 'p'));
  const TestArchive package = describeArchive(served / name, name);
  PackageServerOptions options;
  options.root = served.path();
  options.certificate = loopback->certificate;
  options.key = loopback->key;
  const PackageServer server(options);
  if (!smallVolumeOn(machine.backupRoot)) return;
  takeSnapshot();

  const DriverRun run = machine.repair(joined(
      {"--package-name", name, "--package-sha", package.sha, "--package-bytes", std::to_string(package.bytes),
       "--public-base", server.publicBase(), "--ca-file", authority->certificateFile()},
      plentyOfSpace));

  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  const std::string backup = machine.backupDirectories().front();
  const std::string partial = backup + "/." + name + ".partial";
  EXPECT_EQ(run.outcome, SystemError("写入", partial, ENOSPC).description()) << run.output;
  expectFailedUnchanged(run, {backingUp, "备份完成，正在下载并校验官网 21.8.3……"});
  EXPECT_EQ(entryNames(backup),
            (std::vector<std::string>{"." + name + ".partial", "application.app", "data", "data-sha256.json", "repair.log"}));
  const std::string kept = readFile(partial);
  EXPECT_LT(kept.size(), package.bytes);
  EXPECT_EQ(kept, std::string(kept.size(), 'p'));
}

// The application's own volume has no room for the new bundle beside the old one, and the
// space checks are told otherwise: tar fails during the extraction into the staging directory.
TEST_F(FullDisk, ExtractionFailsWithTarsSentence) {
  if (ranAsRootOfAMountNamespace()) return;
  const TempDir work;
  const TestArchive archive =
      makeArchive(work.path(), BundleRecipe{}, "corvane-serato-21.8.3-intel.app.tar.gz",
                  "head -c 2097152 /dev/zero > Contents/Resources/large.bin");
  if (!applicationOnSmallVolume(work)) return;
  takeSnapshot();

  const DriverRun run = machine.repair(joined(archive.arguments(), plentyOfSpace));
  EXPECT_EQ(run.outcome, "操作失败：tar（2）") << run.output;
  expectFailedUnchanged(run, {backingUp, "备份完成，正在下载并校验官网 21.8.3……"});
  EXPECT_EQ(machine.stagingDirectories().size(), 1u);
}

// A small archive whose member unpacks to more than the application's volume holds: refused
// from the sizes the listing states, before the staging directory is made, so that the volume
// is never filled and nothing is left beside the application.
TEST_F(FullDisk, ApplicationVolumeTooSmallForTheUnpackedBundleRefusesBeforeExtracting) {
  if (ranAsRootOfAMountNamespace()) return;
  const TempDir work;
  const TestArchive archive =
      makeArchive(work.path(), BundleRecipe{}, "corvane-serato-21.8.3-intel.app.tar.gz",
                  "head -c 67108864 /dev/zero > Contents/Resources/large.bin");
  ASSERT_LT(archive.bytes, 1 << 20) << "the archive itself fits anywhere";
  if (!applicationOnSmallVolume(work)) return;
  takeSnapshot();

  const DriverRun run = machine.repair(archive.arguments());
  EXPECT_EQ(run.outcome, "应用所在磁盘空间不足，无法解压更新包；请释放空间后重试。") << run.output;
  expectFailedUnchanged(run, {backingUp, "备份完成，正在下载并校验官网 21.8.3……"});
  EXPECT_TRUE(machine.stagingDirectories().empty());
  EXPECT_EQ(entryNames(fs::path(machine.application).parent_path().string()), std::vector<std::string>{"Corvane.app"});
}

}  // namespace
}  // namespace corvane::test
