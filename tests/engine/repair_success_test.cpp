// Complete repairs, checked on disk: the selected location, the staging directory, the backup
// directory and its two records.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "package/package.h"
#include "tests/engine/customer_machine.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Everything a successful run leaves, for an installed bundle named differently from the
// archive's bundle (and with a blank in its name).
TEST(RepairSuccess, LocalArchiveUpgradesInPlaceAndKeepsEverything) {
  CustomerMachine machine("Corvane Subtitles.app");
  const std::string applicationBefore = treeSnapshot(machine.application);
  const std::string dataBefore = treeSnapshot(machine.data);

  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.statuses, successStatuses());

  // The backup directory and the staging directory belong to one run identifier.
  ASSERT_EQ(machine.backupDirectories(), std::vector<std::string>{run.outcome});
  const std::string identifier = fs::path(run.outcome).filename().string().substr(std::string("backup-").size());
  EXPECT_TRUE(std::regex_match(identifier, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  const std::string staging = machine.home + "/Applications/.corvane-upgrade-" + identifier;
  ASSERT_EQ(machine.stagingDirectories(), std::vector<std::string>{staging});
  EXPECT_EQ(modeOf(run.outcome), 0700u);
  EXPECT_EQ(modeOf(staging), 0700u);

  // The selected location holds 21.8.3 under its own name; the old bundle, untouched, lies in
  // the staging directory under the archive's bundle name.
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
  EXPECT_EQ(entryNames(staging), std::vector<std::string>{"Corvane.app"});
  EXPECT_EQ(treeSnapshot(staging + "/Corvane.app"), applicationBefore);
  EXPECT_EQ(treeSnapshot(machine.data), dataBefore);

  // Copies identical to the trees as they were; the given archive was not copied in.
  EXPECT_EQ(entryNames(run.outcome),
            (std::vector<std::string>{"application.app", "data", "data-sha256.json", "repair.log", "result.json"}));
  EXPECT_EQ(treeSnapshot(run.outcome + "/application.app"), applicationBefore);
  EXPECT_EQ(treeSnapshot(run.outcome + "/data"), dataBefore);

  // Compact (the serializer's own compact form, slashes escaped), one member per entry.
  const std::string manifest = readFile(run.outcome + "/data-sha256.json");
  const auto members = nlohmann::json::parse(manifest);
  std::string compact;
  for (char c : members.dump()) compact += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_EQ(manifest, compact);
  EXPECT_EQ(members.size(), static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(machine.data),
                                                                    fs::recursive_directory_iterator())));

  const std::string recordText = readFile(run.outcome + "/result.json");
  EXPECT_NE(recordText.find("\\/"), std::string::npos) << "paths with escaped slashes";
  const auto record = nlohmann::ordered_json::parse(recordText);
  const nlohmann::ordered_json expected = {
      {"application", machine.application},
      {"archiveSHA256", Package::intel().sha},
      {"backup", run.outcome},
      {"dataUnchanged", true},
      {"from", "21.6"},
      {"oldApplicationRetained", staging + "/Corvane.app"},
      {"success", true},
      {"to", "21.8.3"},
  };
  EXPECT_EQ(record, expected) << recordText;  // ordered: the members stand sorted, as written

  // The backup root is the owner's alone, as the backups in it are.
  EXPECT_EQ(modeOf(machine.backupRoot), 0700u);

  const std::string lock = machine.backupRoot + "/repair.lock";
  EXPECT_EQ(modeOf(lock), 0600u);
  EXPECT_EQ(readFile(lock), "");
}

// Each entry of a tree, by its path below the root, with its mode bits and owner.
std::map<std::string, std::string> modesAndOwners(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(lstat(entry.path().c_str(), &st), 0) << entry.path();
    entries[fs::relative(entry.path(), root).string()] = std::to_string(st.st_mode & 07777) + " " +
                                                          std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  }
  return entries;
}

// The installed bundle's modes are the package's whatever the umask of whoever runs the repair,
// and its owner and group those of the bundle it replaced: as root, a customer's bundle (here
// nobody's) does not come back as root's.
TEST(RepairSuccess, NewBundleTakesThePackagesModesAndTheReplacedBundlesOwner) {
  CustomerMachine machine;
  unsigned user = ::getuid();
  unsigned group = ::getgid();
  if (runningAsRoot()) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    user = nobody->pw_uid;
    group = nobody->pw_gid;
    ASSERT_EQ(shell("chown -R " + std::to_string(user) + ":" + std::to_string(group) + " " +
                    shellQuoted(machine.application)),
              0);
  }
  // The package's own modes and this run's owner, from tar keeping the modes it was given.
  const TempDir reference;
  ASSERT_EQ(shell("tar -xpzf " + shellQuoted(buildPath("sample/packages/" + Package::intel().name)) + " -C " +
                  shellQuoted(reference.path()) + " && chown -R " + std::to_string(user) + ":" +
                  std::to_string(group) + " " + shellQuoted(reference.path())),
            0);

  const mode_t saved = ::umask(077);
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  ::umask(saved);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto installed = modesAndOwners(machine.application);
  EXPECT_EQ(installed, modesAndOwners(reference / "Corvane.app"));
  EXPECT_TRUE(std::ranges::any_of(installed, [](const auto& entry) { return entry.second.starts_with("493 "); }))
      << "some entry of the package is 0755";
}

// The record of the data directory, byte for byte: sorted members, escaped slashes, UTF-8 as
// is, links by their stored target.
TEST(RepairSuccess, DataManifestFileIsExact) {
  CustomerMachine machine("Corvane.app", /*withData=*/false);
  writeFile(machine.data + "/b.txt", "b");
  writeFile(machine.data + "/a/c.txt", "c");
  writeFile(machine.data + "/歌词/晴天.lrc", "x");
  makeDirs(machine.data + "/empty");
  makeSymlink("a/c.txt", machine.data + "/l");

  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(readFile(run.outcome + "/data-sha256.json"),
            R"({"a":"directory",)"
            R"("a\/c.txt":"2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6",)"
            R"("b.txt":"3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d",)"
            R"("empty":"directory",)"
            R"("l":"link:a\/c.txt",)"
            R"("歌词":"directory",)"
            R"("歌词\/晴天.lrc":"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"})");
}

TEST(RepairSuccess, NoDataDirectoryGivesAnEmptyManifestAndNoCopy) {
  CustomerMachine machine("Corvane.app", /*withData=*/false);
  const DriverRun run = machine.repair(sampleArchiveArguments("arm"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(readFile(run.outcome + "/data-sha256.json"), "{}");
  EXPECT_FALSE(fs::exists(run.outcome + "/data"));
  EXPECT_FALSE(fs::exists(machine.data)) << "the run never creates the data directory";
  EXPECT_EQ(nlohmann::json::parse(readFile(run.outcome + "/result.json"))["archiveSHA256"], Package::arm().sha);
}

// The record names the selected location as a plain path, however the caller spelled it.
TEST(RepairSuccess, RecordNamesTheApplicationWithoutATrailingSlash) {
  CustomerMachine machine;
  const DriverRun run = runDriver(joined({"--application", machine.application + "//", "--data", machine.data,
                                          "--backup-root", machine.backupRoot + "/"},
                                         sampleArchiveArguments("intel")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto record = nlohmann::json::parse(readFile(run.outcome + "/result.json"));
  EXPECT_EQ(record["application"], machine.application);
  EXPECT_EQ(record["backup"], run.outcome);
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
}

// A repaired application is not repaired again; another 21.6 copy on the same machine gets a
// run of its own beside the first, which stays as it was.
TEST(RepairSuccess, SecondRunNeedsAnother21_6AndLeavesTheFirstRunAlone) {
  CustomerMachine machine;
  const DriverRun first = machine.repair(sampleArchiveArguments("intel"));
  ASSERT_EQ(first.exitCode, 0) << first.output;
  const std::string backupRootBefore = treeSnapshot(machine.backupRoot);
  const std::string firstBackup = treeSnapshot(first.outcome);

  const DriverRun again = machine.repair(sampleArchiveArguments("intel"));
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.outcome, "此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。");
  EXPECT_EQ(treeSnapshot(machine.backupRoot), backupRootBefore);

  const std::string other = machine.home + "/Applications/Corvane 2.app";
  ASSERT_EQ(shell("cp -a " + shellQuoted(buildPath("sample/Corvane.app")) + " " + shellQuoted(other)), 0);
  const DriverRun second = runDriver(
      joined({"--application", other, "--data", machine.data, "--backup-root", machine.backupRoot},
             sampleArchiveArguments("intel")));
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(second.outcome, first.outcome);
  EXPECT_EQ(machine.backupDirectories().size(), 2u);
  EXPECT_EQ(machine.stagingDirectories().size(), 2u);
  EXPECT_EQ(bundleVersion(other), "21.8.3");
  EXPECT_EQ(treeSnapshot(first.outcome), firstBackup);
}

}  // namespace
}  // namespace corvane::test
