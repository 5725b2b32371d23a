// What is tested before anything is written: the target not running, the bundle's identity and
// version, the writable directory, the places kept apart, names the records can hold, the
// backup root and the repair lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "common/repair_error.h"
#include "common/settings.h"
#include "engine/repair.h"
#include "package/package.h"
#include "platform/lock_file.h"
#include "tests/engine/customer_machine.h"
#include "tests/engine/test_mount.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

const std::string wrongVersion = "此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。";
const std::string lockHeld = "另一个修复工具正在运行。";
const std::string notEnoughSpace = "磁盘空间不足，无法保证完整备份；请释放空间后重试。";

// A run that passes preflight stops at the space test when the free space is 0, before
// anything is copied.
const std::vector<std::string> stopAfterPreflight = {"--free-space", "0"};

// Replaces the machine's application with a bundle whose CFBundleShortVersionString is given
// by `edit`, a sed expression applied to an Info.plist made with the version "@@".
void installVersion(const CustomerMachine& machine, const std::string& edit) {
  fs::remove_all(machine.application);
  BundleRecipe recipe;
  recipe.version = "@@";
  recipe.sealed = false;
  makeBundle(machine.application, recipe);
  ASSERT_EQ(shell("sed -i " + shellQuoted(edit) + " " + shellQuoted(machine.application + "/Contents/Info.plist")), 0);
}

struct VersionCase {
  const char* label;
  std::string edit;
  bool accepted;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.label; }

class SourceVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(SourceVersion, OnlyExactlyTheAcceptedTextsPass) {
  const VersionCase& c = GetParam();
  CustomerMachine machine;
  installVersion(machine, c.edit);
  const DriverRun run = machine.repair(stopAfterPreflight);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  if (c.accepted) {
    EXPECT_EQ(run.outcome, notEnoughSpace);
  } else {
    EXPECT_EQ(run.outcome, wrongVersion);
    EXPECT_FALSE(fs::exists(machine.backupRoot)) << "nothing written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceVersion,
    testing::Values(VersionCase{"plain", "s|@@|21.6|", true},
                    VersionCase{"three_parts", "s|@@|21.6.0|", true},
                    VersionCase{"next_patch", "s|@@|21.6.1|", false},
                    VersionCase{"not_numeric", "s|@@|21.60|", false},
                    VersionCase{"leading_space", "s|@@| 21.6|", false},
                    VersionCase{"trailing_space", "s|@@|21.6 |", false},
                    VersionCase{"already_upgraded", "s|@@|21.8.3|", false},
                    VersionCase{"missing_key", "/<key>CFBundleShortVersionString<\\/key>/{N;d}", false},
                    VersionCase{"number", "s|<string>@@</string>|<real>21.6</real>|", false}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.label); });

const std::string chooseTheApplication = "请选择Corvane字幕便携版应用。";
const std::string placesNested = "应用、数据文件夹和备份文件夹互相包含，无法安全修复，请由本机管理员协助；原应用和数据未改动。";

struct PlaceCase {
  const char* label;
  // Arranges a fresh machine, and may point its locations elsewhere. Whatever it makes lies
  // inside the home, so that the home's snapshot covers everything the run could write.
  std::function<void(CustomerMachine&)> arrange;
  std::string expected;  // the refusal; empty when the repair succeeds
  // Mounts something for the run, after `arrange` (as root, or as root of a user and mount
  // namespace); unmounted when the case ends.
  std::function<std::unique_ptr<TestMount>(CustomerMachine&)> mount = {};
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.label; }

class HostilePlaces : public testing::TestWithParam<PlaceCase> {};

// A refusal leaves the whole home as it was: the application, the data, and no backup root,
// lock, backup or staging directory that was not there before. Each run is a whole repair of
// the sample package, so that a run that is not refused shows what it does.
TEST_P(HostilePlaces, RefusedBeforeAnythingIsCreatedOrRepaired) {
  const PlaceCase& c = GetParam();
  if (c.mount && ranAsRootOfAMountNamespace()) return;
  CustomerMachine machine;
  c.arrange(machine);
  const std::unique_ptr<TestMount> mounted = c.mount ? c.mount(machine) : nullptr;
  if (mounted && !mounted->mounted()) GTEST_SKIP() << mounted->why();
  const std::string before = treeSnapshot(machine.home);
  const std::string dataBefore = treeSnapshot(machine.data);

  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  if (c.expected.empty()) {
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.statuses, successStatuses());
    EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
    EXPECT_EQ(treeSnapshot(machine.data), dataBefore);
    EXPECT_TRUE(fs::exists(run.outcome + "/result.json")) << run.output;
    return;
  }
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, c.expected) << run.output;
  EXPECT_TRUE(run.statuses.empty()) << run.output;
  EXPECT_EQ(treeSnapshot(machine.home), before);
}

// An earlier run's verified copy of the application, chosen on a second run.
void chooseTheBackupCopy(CustomerMachine& machine) {
  const DriverRun first = machine.repair(sampleArchiveArguments("intel"));
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  machine.application = machine.backupDirectories().front() + "/application.app";
}

// The data directory kept inside the bundle, linked from where the program looks for it.
void linkTheDataIntoTheApplication(CustomerMachine& machine) {
  const std::string inside = machine.application + "/Contents/Resources/data";
  fs::rename(machine.data, inside);
  makeSymlink(inside, machine.data);
}

void copyTheApplicationIntoTheData(CustomerMachine& machine) {
  const std::string inside = machine.data + "/Corvane.app";
  fs::copy(machine.application, inside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  machine.application = inside;
}

// ~/Applications on another disk: the folder moved away and a link left in its place.
void linkTheApplicationsFolder(CustomerMachine& machine) {
  const std::string applications = fs::path(machine.application).parent_path().string();
  const std::string elsewhere = machine.home + "/Volumes/Disk/Applications";
  makeDirs(fs::path(elsewhere).parent_path().string());
  fs::rename(applications, elsewhere);
  makeSymlink(elsewhere, applications);
}

void chooseALinkToTheApplication(CustomerMachine& machine, const std::string& suffix) {
  const std::string link = fs::path(machine.application).parent_path().string() + "/Linked.app";
  makeSymlink(machine.application, link);
  machine.application = link + suffix;
}

void renameTheApplication(CustomerMachine& machine, const std::string& name) {
  const std::string renamed = fs::path(machine.application).parent_path().string() + "/" + name;
  fs::rename(machine.application, renamed);
  machine.application = renamed;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePlaces,
    testing::Values(
        PlaceCase{"application_in_the_backup_root", chooseTheBackupCopy,
                  "所选应用位于修复工具的备份文件夹中，请选择已安装的应用；原应用和数据未改动。"},
        PlaceCase{"backup_root_linked_into_the_data",
                  [](CustomerMachine& m) { makeSymlink(m.data + "/cache", m.backupRoot); }, placesNested},
        PlaceCase{"data_linked_into_the_application", linkTheDataIntoTheApplication, placesNested},
        PlaceCase{"application_in_the_data", copyTheApplicationIntoTheData, placesNested},
        // A second name for one folder: the application's Resources mounted on the backup root.
        PlaceCase{"backup_root_a_second_name_of_a_folder_of_the_application",
                  [](CustomerMachine& m) { makeDirs(m.backupRoot); }, placesNested,
                  [](CustomerMachine& m) {
                    return std::make_unique<TestMount>(m.backupRoot, "mount --bind " +
                                                                         shellQuoted(m.application + "/Contents/Resources") +
                                                                         " " + shellQuoted(m.backupRoot));
                  }},
        PlaceCase{"linked_applications_folder", linkTheApplicationsFolder, ""},
        PlaceCase{"application_is_a_link", [](CustomerMachine& m) { chooseALinkToTheApplication(m, ""); },
                  chooseTheApplication},
        // lstat of "link/" looks through the link.
        PlaceCase{"application_is_a_link_named_with_a_final_slash",
                  [](CustomerMachine& m) { chooseALinkToTheApplication(m, "/"); }, chooseTheApplication},
        // The bundle's Contents kept elsewhere, behind a link: what would be proved is another bundle.
        PlaceCase{"contents_is_a_link",
                  [](CustomerMachine& m) {
                    fs::rename(m.application + "/Contents", m.home + "/Contents elsewhere");
                    makeSymlink(m.home + "/Contents elsewhere", m.application + "/Contents");
                  },
                  chooseTheApplication},
        PlaceCase{"application_path_not_utf8", [](CustomerMachine& m) { renameTheApplication(m, "Corvane\xff.app"); },
                  "所选应用的路径中有无法识别的字符，请将应用移到名称正常的文件夹后重试；原应用和数据未改动。"},
        PlaceCase{"data_name_not_utf8", [](CustomerMachine& m) { writeFile(m.data + "/lyrics/\xfe\xed.lrc", "x"); },
                  "数据文件夹中有名称无法识别的文件，无法完整备份，请由本机管理员协助；原应用和数据未改动。"}),
    [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.label); });

struct InfoCase {
  const char* label;
  // Puts the installed bundle's Info.plist (the path given) into the state the case is about.
  std::function<void(const std::string& infoPlist)> arrange;
  // The failure; "{plist}" stands for the Info.plist's path.
  std::string expected;
};

void PrintTo(const InfoCase& c, std::ostream* out) { *out << c.label; }

class InstalledInfo : public testing::TestWithParam<InfoCase> {};

// The installed bundle's Info.plist must be readable, a property list, a dictionary, and name
// the target: otherwise the run fails with the bundle reader's own sentence and writes nothing.
TEST_P(InstalledInfo, InfoThatIsNotTheTargetsFailsBeforeAnythingIsWritten) {
  const InfoCase& c = GetParam();
  CustomerMachine machine;
  const std::string plist = machine.application + "/Contents/Info.plist";
  fs::remove(plist);
  c.arrange(plist);
  const std::string before = treeSnapshot(machine.home);
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  std::string expected = c.expected;
  if (const std::size_t at = expected.find("{plist}"); at != std::string::npos) expected.replace(at, 7, plist);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, expected) << run.output;
  EXPECT_TRUE(run.statuses.empty());
  EXPECT_EQ(treeSnapshot(machine.home), before) << "nothing written";
  EXPECT_FALSE(fs::exists(machine.backupRoot));
}

// A bundle made with the sample's tools whose Info.plist has the given identifier.
void writeInfoWithIdentifier(const std::string& plist, const std::string& identifier) {
  TempDir work;
  BundleRecipe recipe;
  recipe.version = "21.6";
  recipe.identifier = identifier;
  recipe.sealed = false;
  makeBundle(work.path() + "/Made.app", recipe);
  fs::copy_file(work.path() + "/Made.app/Contents/Info.plist", plist);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstalledInfo,
    testing::Values(
        InfoCase{"missing", [](const std::string&) {}, "无法读取“{plist}”：文件或文件夹不存在。"},
        InfoCase{"a_directory", [](const std::string& p) { makeDirs(p); }, "无法读取“{plist}”：这是一个文件夹。"},
        InfoCase{"not_a_property_list", [](const std::string& p) { writeFile(p, "CFBundleShortVersionString=21.6\n"); },
                 "无法解析属性列表“{plist}”：文件内容不是有效的属性列表。"},
        InfoCase{"an_array", [](const std::string& p) {
                   writeFile(p, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>21.6</string></array></plist>");
                 }, "无法读取Corvane应用信息。"},
        InfoCase{"other_identifier", [](const std::string& p) { writeInfoWithIdentifier(p, "com.example.other"); },
                 chooseTheApplication}),
    [](const testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.label); });

// Root may write to any directory: the run is made by a user without privileges.
TEST(Preflight, UnwritableParentDirectoryFailsBeforeTheBackupRootExists) {
  CustomerMachine machine;
  const std::string applications = fs::path(machine.application).parent_path().string();
  ASSERT_EQ(chmod(applications.c_str(), 0555), 0);
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repairWithoutPrivileges(stopAfterPreflight);
  chmod(applications.c_str(), 0755);
  EXPECT_EQ(run.outcome, "应用所在目录不可写，请由本机管理员协助；原应用和数据未改动。");
  EXPECT_FALSE(fs::exists(machine.backupRoot));
  EXPECT_EQ(machine.snapshot(), before);
}

TEST(Preflight, BackupRootAndLockFileOfAnEarlierRunAreReusedAsTheyAre) {
  CustomerMachine machine;
  const std::string lock = machine.backupRoot + "/repair.lock";
  writeFile(lock, "left by an earlier run");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  const DriverRun run = machine.repair(stopAfterPreflight);
  EXPECT_EQ(run.outcome, notEnoughSpace);
  EXPECT_EQ(readFile(lock), "left by an earlier run");
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Preflight, FileInPlaceOfTheBackupRootFailsWithTheFileManagersError) {
  CustomerMachine machine;
  writeFile(machine.backupRoot, "not a directory");
  const DriverRun run = machine.repair(stopAfterPreflight);
  EXPECT_EQ(run.outcome, "无法创建文件夹“" + machine.backupRoot + "”：同名的文件或文件夹已存在。");
  EXPECT_EQ(readFile(machine.backupRoot), "not a directory");
}

TEST(Preflight, DirectoryInPlaceOfTheLockFileFails) {
  CustomerMachine machine;
  makeDirs(machine.backupRoot + "/repair.lock");
  const DriverRun run = machine.repair(stopAfterPreflight);
  EXPECT_EQ(run.outcome, "无法创建修复锁。");
  EXPECT_TRUE(machine.backupDirectories().empty());
}

// The lock excludes a run in another process and one in the same process alike, at once and
// without waiting; once it is free again, the next run takes it.
TEST(Preflight, HeldLockRefusesASecondRunInAnyProcess) {
  CustomerMachine machine;
  makeDirs(machine.backupRoot);
  platform::LockFile holder;
  ASSERT_TRUE(holder.open(machine.backupRoot + "/repair.lock"));
  ASSERT_TRUE(holder.tryLockExclusive());

  const DriverRun other = machine.repair(stopAfterPreflight);
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.outcome, lockHeld);

  const Repair job{machine.application, machine.data, machine.backupRoot, Package::intel(), [](const std::string&) {}};
  try {
    job.perform(std::nullopt, false, false, EngineOptions(Tools::installed()));
    ADD_FAILURE() << "the run went on while the lock was held";
  } catch (const RepairError& e) {
    EXPECT_EQ(e.message(), lockHeld);
  }
  EXPECT_TRUE(machine.backupDirectories().empty());

  holder.close();
  EXPECT_EQ(machine.repair(stopAfterPreflight).outcome, notEnoughSpace);
}

// However a run ends after taking the lock, the lock is free again when perform returns.
TEST(Preflight, LockIsReleasedWhenARunFails) {
  CustomerMachine machine;
  const Repair job{machine.application, machine.data, machine.backupRoot, Package::intel(), [](const std::string&) {}};
  EngineOptions options(Tools::installed());
  options.freeSpace = [](const std::string&) { return int64_t{0}; };
  EXPECT_THROW(job.perform(std::nullopt, false, false, options), RepairError);
  platform::LockFile next;
  ASSERT_TRUE(next.open(machine.backupRoot + "/repair.lock"));
  EXPECT_TRUE(next.tryLockExclusive());
}

}  // namespace
}  // namespace corvane::test
