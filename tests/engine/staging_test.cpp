// The archive and the staged bundle: verification against the package, the listing checks,
// and the bundle's identity, version, seal and architecture. After every failure the installed
// application and the data directory are exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/system_error.h"
#include "tests/engine/customer_machine.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

const std::string intelName = "corvane-serato-21.8.3-intel.app.tar.gz";
const std::string armName = "corvane-serato-21.8.3-apple-silicon.app.tar.gz";

// An archive holding exactly `members` (names ending in "/" are directories), written with
// Python's tarfile, which stores any name as given.
TestArchive archiveWithMembers(const std::string& directory, const std::vector<std::string>& members) {
  const std::string path = directory + "/" + intelName;
  std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "    for name in sys.argv[2:]:\n"
      "        info = tarfile.TarInfo(name)\n"
      "        if name.endswith('/'):\n"
      "            info.type = tarfile.DIRTYPE\n"
      "            t.addfile(info)\n"
      "        else:\n"
      "            info.size = 1\n"
      "            t.addfile(info, io.BytesIO(b'x'))\n";
  writeFile(directory + "/pack.py", script);
  std::string command = "python3 " + shellQuoted(directory + "/pack.py") + " " + shellQuoted(path);
  for (const std::string& m : members) command += " " + shellQuoted(m);
  EXPECT_EQ(shell(command), 0);
  return describeArchive(path, intelName);
}

struct ArchiveCase {
  const char* label;
  std::function<TestArchive(const std::string& directory)> make;
  std::string expected;  // the failure
  bool staged;           // whether a staging directory was made before the failure
};

void PrintTo(const ArchiveCase& c, std::ostream* out) { *out << c.label; }

class BadArchive : public testing::TestWithParam<ArchiveCase> {};

TEST_P(BadArchive, FailsWithItsSentenceAndChangesNothing) {
  const ArchiveCase& c = GetParam();
  CustomerMachine machine;
  TempDir work;
  const TestArchive archive = c.make(work.path());
  const std::string archiveBefore = treeSnapshot(archive.path);
  const std::string before = machine.snapshot();

  const DriverRun run = machine.repair(archive.arguments());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, c.expected) << run.output;
  EXPECT_EQ(run.statuses.size(), 2u) << "no status of its own";
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_EQ(machine.stagingDirectories().size(), c.staged ? 1u : 0u);
  EXPECT_EQ(treeSnapshot(archive.path), archiveBefore) << "the given archive stays where it lies";
}

BundleRecipe bundle(std::function<void(BundleRecipe&)> change = {}) {
  BundleRecipe recipe;
  if (change) change(recipe);
  return recipe;
}

const std::string pathRejected = "更新包路径校验失败。";
const std::string structureRejected = "更新包应用结构无效。";
const std::string chipMismatch = "更新包芯片类型不匹配。";

INSTANTIATE_TEST_SUITE_P(
    Listing, BadArchive,
    testing::Values(
        ArchiveCase{"absolute_member", [](const std::string& d) { return archiveWithMembers(d, {"X.app/", "/X.app/a"}); },
                    pathRejected, false},
        ArchiveCase{"climbs_out", [](const std::string& d) {
                      return archiveWithMembers(d, {"X.app/", "X.app/Contents/", "X.app/Contents/../../b"});
                    }, pathRejected, false},
        ArchiveCase{"dot_top_level", [](const std::string& d) {
                      return archiveWithMembers(d, {"./X.app/", "./X.app/Contents/", "./X.app/Contents/Info.plist"});
                    }, structureRejected, false},
        ArchiveCase{"two_bundles", [](const std::string& d) { return archiveWithMembers(d, {"X.app/", "Y.app/"}); },
                    structureRejected, false},
        ArchiveCase{"loose_file", [](const std::string& d) { return archiveWithMembers(d, {"X.app/", "X.app/a", "README"}); },
                    structureRejected, false},
        ArchiveCase{"upper_case_suffix", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.name = "Corvane.APP"; }));
                    }, structureRejected, false},
        ArchiveCase{"not_gzip", [](const std::string& d) {
                      writeFile(d + "/" + intelName, "plain text, not an archive");
                      return describeArchive(d + "/" + intelName, intelName);
                    }, "操作失败：tar（2）", false}),
    [](const testing::TestParamInfo<ArchiveCase>& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    StagedBundle, BadArchive,
    testing::Values(
        ArchiveCase{"other_application", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.identifier = "com.example.other"; }));
                    }, "请选择Corvane字幕便携版应用。", true},
        ArchiveCase{"four_part_version", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.version = "21.8.3.0"; }));
                    }, "更新包版本不匹配。", true},
        ArchiveCase{"version_with_blank", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.version = "21.8.3 "; }));
                    }, "更新包版本不匹配。", true},
        ArchiveCase{"unsealed", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.sealed = false; }));
                    }, "操作失败：codesign（1）", true},
        ArchiveCase{"altered_after_sealing", [](const std::string& d) {
                      return makeArchive(d, bundle(), intelName, "echo changed >> Contents/Resources/overlay.bin");
                    }, "操作失败：codesign（1）", true},
        ArchiveCase{"no_executable_key", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.executableKey = false; }));
                    }, "操作失败：lipo（1）", true},
        ArchiveCase{"universal_for_intel", [](const std::string& d) {
                      writeUniversalExecutable(d + "/universal");
                      return makeArchive(d, bundle([&](BundleRecipe& s) { s.executable = d + "/universal"; }));
                    }, chipMismatch, true},
        ArchiveCase{"universal_for_arm", [](const std::string& d) {
                      writeUniversalExecutable(d + "/universal");
                      return makeArchive(d, bundle([&](BundleRecipe& s) { s.executable = d + "/universal"; }), armName);
                    }, chipMismatch, true},
        ArchiveCase{"arm_executable_for_intel", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.executable = sampleExecutable("arm64"); }));
                    }, chipMismatch, true},
        ArchiveCase{"intel_executable_for_arm", [](const std::string& d) {
                      return makeArchive(d, bundle(), armName);
                    }, chipMismatch, true}),
    [](const testing::TestParamInfo<ArchiveCase>& info) { return std::string(info.param.label); });

TEST(Package, ArchiveThatIsNotTheCataloguedOneIsRejectedBeforeListing) {
  CustomerMachine machine;
  TempDir work;
  TestArchive archive = makeArchive(work.path(), BundleRecipe());
  archive.sha = std::string(64, '0');
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(archive.arguments());
  EXPECT_EQ(run.outcome, "更新包校验失败，旧版及数据未改动。");
  EXPECT_TRUE(machine.stagingDirectories().empty());
  EXPECT_EQ(machine.snapshot(), before);
}

TEST(Package, MissingArchiveFailsWithTheFileSystemsError) {
  CustomerMachine machine;
  TempDir work;
  const TestArchive archive = makeArchive(work.path(), BundleRecipe());
  fs::remove(archive.path);
  const DriverRun run = machine.repair(archive.arguments());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.outcome.find(archive.path), std::string::npos) << run.outcome;
  EXPECT_TRUE(run.outcome.starts_with("无法")) << run.outcome;
}

// An arm64 bundle passes for the package whose name says apple-silicon, whatever the machine.
TEST(Package, ArmBundlePassesForTheAppleSiliconPackage) {
  CustomerMachine machine;
  TempDir work;
  const TestArchive archive =
      makeArchive(work.path(), bundle([](BundleRecipe& s) { s.executable = sampleExecutable("arm64"); }), armName);
  const DriverRun run = machine.repair(archive.arguments());
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

}  // namespace
}  // namespace corvane::test
