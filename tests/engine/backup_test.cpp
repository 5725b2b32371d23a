// The backup phase: the space check with the disk usage du reports, and copies that must prove
// identical to the trees they were made from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "package/package.h"
#include "tests/engine/customer_machine.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

const std::string notEnoughSpace = "磁盘空间不足，无法保证完整备份；请释放空间后重试。";
const std::string spaceUnknown = "无法核对备份空间。";
const std::string backingUp = "正在备份本机数据和旧版应用……";
constexpr int64_t margin = int64_t{1} << 29;

struct DuCase {
  const char* label;
  std::string output;               // what the du stand-in prints for both trees
  std::optional<int64_t> kibibytes;  // how it must be read, or nothing when it must be refused
};

void PrintTo(const DuCase& c, std::ostream* out) { *out << c.label; }

class DiskUsage : public testing::TestWithParam<DuCase> {};

// A number is proved by the free space at which the run stops: exactly the requirement is too
// little, one byte more is enough (the run then stops at a failing ditto, the first copy).
TEST_P(DiskUsage, FirstFieldIsTheSizeInKibibytes) {
  const DuCase& c = GetParam();
  CustomerMachine machine;
  ToolDirectory tools;
  tools.replace("du", "printf '%s' " + shellQuoted(c.output));
  tools.replace("ditto", "exit 7");
  const std::string before = machine.snapshot();
  const auto base = joined(sampleArchiveArguments("intel"), tools.arguments());

  if (!c.kibibytes) {
    const DriverRun run = machine.repair(base);
    EXPECT_EQ(run.outcome, spaceUnknown) << run.output;
    EXPECT_TRUE(run.statuses.empty());
  } else {
    const int64_t required = 2 * *c.kibibytes * 1024 + Package::intel().bytes + margin;
    const DriverRun tight = machine.repair(joined(base, {"--free-space", std::to_string(required)}));
    EXPECT_EQ(tight.outcome, notEnoughSpace) << tight.output;
    EXPECT_TRUE(tight.statuses.empty());
    const DriverRun enough = machine.repair(joined(base, {"--free-space", std::to_string(required + 1)}));
    EXPECT_EQ(enough.outcome, "操作失败：ditto（7）") << enough.output;
    EXPECT_EQ(enough.statuses, std::vector<std::string>{backingUp});
  }
  EXPECT_EQ(machine.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiskUsage,
    testing::Values(DuCase{"size_tab_path", "12\t/some/path\n", 12},
                    DuCase{"plus_sign", "+5\tx\n", 5},
                    DuCase{"minus_sign", "-3\tx\n", -3},
                    DuCase{"leading_blank_lines", "\n\n  40 x", 40},
                    DuCase{"ideographic_space", "7\u3000x", 7},
                    DuCase{"empty", "", std::nullopt},
                    DuCase{"blank", "  \n", std::nullopt},
                    DuCase{"word_first", "abc 12", std::nullopt},
                    DuCase{"digits_then_letters", "12k\tx", std::nullopt},
                    DuCase{"two_signs", "+-5\tx", std::nullopt},
                    DuCase{"sign_only", "-\tx", std::nullopt},
                    DuCase{"out_of_range", "9223372036854775808\tx", std::nullopt}),
    [](const testing::TestParamInfo<DuCase>& info) { return std::string(info.param.label); });

TEST(Backup, FailingDuIsTheRunnersFailure) {
  CustomerMachine machine;
  ToolDirectory tools;
  tools.replace("du", "exit 3");
  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), tools.arguments()));
  EXPECT_EQ(run.outcome, "操作失败：du（3）");
}

// The space test comes before the first byte is copied: the backup directory stays empty.
TEST(Backup, TooLittleSpaceLeavesAnEmptyBackupDirectory) {
  CustomerMachine machine;
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), {"--free-space", "1000"}));
  EXPECT_EQ(run.outcome, notEnoughSpace);
  const auto backups = machine.backupDirectories();
  ASSERT_EQ(backups.size(), 1u);
  // Nothing was copied: the directory holds only the run's log.
  EXPECT_EQ(entryNames(backups.front()), std::vector<std::string>{"repair.log"});
  EXPECT_EQ(machine.snapshot(), before);
}

const std::string specialFile = "数据中存在特殊文件，已停止：";

// The run's backup directory, named by its random identifier, as the failure sentence named it.
std::string backupDirectoryNamedIn(const std::string& outcome, const std::string& backupRoot) {
  const std::string prefix = backupRoot + "/backup-";
  const std::size_t at = outcome.find(prefix);
  return at == std::string::npos ? "" : outcome.substr(at, prefix.size() + 36);
}

// The backup root cannot take the run's backup directory: the file manager's own error, and no
// backup directory. Root may write anywhere: the run is made by a user without privileges.
TEST(Backup, BackupDirectoryThatCannotBeCreatedFailsWithTheFileManagersError) {
  CustomerMachine machine;
  makeDirs(machine.backupRoot);
  writeFile(machine.backupRoot + "/repair.lock", "");
  ASSERT_EQ(chmod(machine.backupRoot.c_str(), 0555), 0);
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repairWithoutPrivileges(sampleArchiveArguments("intel"));
  ASSERT_EQ(chmod(machine.backupRoot.c_str(), 0755), 0);

  const std::string backup = backupDirectoryNamedIn(run.outcome, machine.backupRoot);
  EXPECT_EQ(run.outcome, "无法创建文件夹“" + backup + "”：没有访问权限。") << run.output;
  EXPECT_TRUE(run.statuses.empty());
  EXPECT_EQ(entryNames(machine.backupRoot), std::vector<std::string>{"repair.lock"});
  EXPECT_EQ(machine.snapshot(), before);
}

struct LiveTreeCase {
  const char* label;
  bool inApplication;    // the socket lies in the application, otherwise in the data directory
  std::string relative;  // where it lies in its tree; named "socket"
};

void PrintTo(const LiveTreeCase& c, std::ostream* out) { *out << c.label; }

class LiveTreeInventory : public testing::TestWithParam<LiveTreeCase> {};

// A live tree that cannot be inventoried stops the run with the inventory's own sentence before
// anything is copied: the backup directory stays empty.
TEST_P(LiveTreeInventory, TreeThatCannotBeInventoriedLeavesAnEmptyBackupDirectory) {
  const LiveTreeCase& c = GetParam();
  CustomerMachine machine;
  const std::string before = machine.snapshot();
  const std::string socket = (c.inApplication ? machine.application : machine.data) + "/" + c.relative;
  ASSERT_EQ(shell(makeSocketCommand(shellQuoted(fs::path(socket).parent_path().string()), "socket")), 0);
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  fs::remove(socket);

  EXPECT_EQ(run.outcome, specialFile + c.relative) << run.output;
  EXPECT_TRUE(run.statuses.empty());
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_EQ(entryNames(machine.backupDirectories().front()), std::vector<std::string>{"repair.log"});
  EXPECT_EQ(machine.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiveTreeInventory,
    testing::Values(LiveTreeCase{"data", false, "lyrics/socket"},
                    LiveTreeCase{"application", true, "Contents/Resources/socket"}),
    [](const testing::TestParamInfo<LiveTreeCase>& info) { return std::string(info.param.label); });

// The backup root's file-system attributes are read after both trees were measured; here the
// root is moved away while du measures the application. The backup directory, moved with it,
// stays empty.
TEST(Backup, UnreadableFileSystemAttributesFailWithTheFileManagersError) {
  CustomerMachine machine;
  ToolDirectory tools;
  tools.replace("du", machine.shellPlaces() + "[ \"$2\" = \"$APP\" ] && mv \"$ROOT\" \"$ROOT.moved\"\nexec \"$REAL\" \"$@\"");
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), tools.arguments()));
  ASSERT_EQ(shell(machine.shellPlaces() + "mv \"$ROOT.moved\" \"$ROOT\""), 0);

  EXPECT_EQ(run.outcome, "无法查询磁盘空间“" + machine.backupRoot + "”：文件或文件夹不存在。") << run.output;
  EXPECT_TRUE(run.statuses.empty());
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_EQ(entryNames(machine.backupDirectories().front()), std::vector<std::string>{"repair.log"});
  EXPECT_EQ(machine.snapshot(), before);
}

struct CopyCase {
  const char* label;
  std::string ditto;     // the ditto stand-in's body; "$1" is the tree copied, "$2" its copy
  std::string expected;  // the failure; "{backup}" stands for the run's backup directory
  std::string undo;      // shell command that takes back what the stand-in did to the live trees
  std::vector<std::string> backupEntries;
  std::string arrange = "";  // shell command run in the data directory before the run
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.label; }

class BackupCopy : public testing::TestWithParam<CopyCase> {};

// Every failure once the copying has begun leaves what was copied, and nothing of
// data-sha256.json but what the case says.
TEST_P(BackupCopy, FailureAfterTheFirstCopyStopsTheRunAndKeepsTheCopies) {
  const CopyCase& c = GetParam();
  CustomerMachine machine;
  if (!c.arrange.empty()) {
    ASSERT_EQ(shell("cd " + shellQuoted(machine.data) + " && " + c.arrange), 0);
  }
  ToolDirectory tools;
  tools.replace("ditto", machine.shellPlaces() + c.ditto);
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), tools.arguments()));
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  const std::string backup = machine.backupDirectories().front();
  std::string expected = c.expected;
  if (const std::size_t at = expected.find("{backup}"); at != std::string::npos) expected.replace(at, 8, backup);
  EXPECT_EQ(run.outcome, expected) << run.output;
  EXPECT_EQ(run.statuses, std::vector<std::string>{backingUp});
  EXPECT_EQ(entryNames(backup), sorted(joined(c.backupEntries, {"repair.log"}))) << "what was copied stays";

  if (!c.undo.empty()) {
    ASSERT_EQ(shell("cd " + shellQuoted(machine.data) + " && " + c.undo), 0);
  }
  EXPECT_EQ(machine.snapshot(), before);
}

// Copies made by the real ditto, with `then` done afterwards to the copy of the tree `tree`.
std::string copyThen(const std::string& tree, const std::string& then) {
  return "\"$REAL\" \"$@\" || exit\n[ \"$1\" = \"" + tree + "\" ] && " + then + "\nexit 0";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackupCopy,
    testing::Values(
        // A file appears in the data directory after its manifest, while it is copied.
        CopyCase{"data_changed_while_copying", "[ \"$1\" = \"$DATA\" ] && echo late > \"$1/late.txt\"\nexec \"$REAL\" \"$@\"",
                 "数据备份校验未通过，已停止。", "rm late.txt", {"data"}},
        CopyCase{"data_copy_cannot_be_inventoried", copyThen("$DATA", makeSocketCommand("\"$2\"", "socket")),
                 specialFile + "socket", "", {"data"}},
        CopyCase{"application_copy_differs", copyThen("$APP", "echo x >> \"$2/Contents/PkgInfo\""),
                 "旧版应用备份校验未通过，已停止。", "", {"application.app", "data"}},
        CopyCase{"application_copy_cannot_be_inventoried", copyThen("$APP", makeSocketCommand("\"$2\"", "socket")),
                 specialFile + "socket", "", {"application.app", "data"}},
        CopyCase{"ditto_fails_on_the_application", "[ \"$1\" = \"$APP\" ] && exit 4\nexec \"$REAL\" \"$@\"",
                 "操作失败：ditto（4）", "", {"data"}},
        // A directory in the way of the record: the atomic write fails, leaves no file of its own
        // and the directory as it was.
        CopyCase{"record_cannot_be_written", copyThen("$APP", "mkdir \"$(dirname \"$2\")/data-sha256.json\""),
                 "无法写入“{backup}/data-sha256.json”：这是一个文件夹。", "",
                 {"application.app", "data", "data-sha256.json"}},
        // Only names are checked before the backup: a link target that is not UTF-8 reaches the
        // record, which cannot hold it.
        CopyCase{"record_cannot_be_serialized", "exec \"$REAL\" \"$@\"",
                 "无法生成 JSON 记录“{backup}/data-sha256.json”：记录中有不是有效 UTF-8 编码的文字。", "",
                 {"application.app", "data"}, "ln -s \"$(printf '\\377')\" odd-link"}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane::test
