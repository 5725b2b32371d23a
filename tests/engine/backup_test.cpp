// The backup phase: the space check with the disk usage du reports, and copies that must prove
// identical to the trees they were made from.
#include <gtest/gtest.h>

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

struct CopyCase {
  const char* label;
  std::string ditto;     // the ditto stand-in's body
  std::string expected;  // the failure
  std::string undo;      // shell command that takes back what the stand-in did to the live trees
  std::vector<std::string> backupEntries;
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.label; }

class BackupCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(BackupCopy, CopyThatDiffersFromItsTreeStopsTheRun) {
  const CopyCase& c = GetParam();
  CustomerMachine machine;
  ToolDirectory tools;
  tools.replace("ditto", c.ditto);
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), tools.arguments()));
  EXPECT_EQ(run.outcome, c.expected) << run.output;
  EXPECT_EQ(run.statuses, std::vector<std::string>{backingUp});

  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_EQ(entryNames(machine.backupDirectories().front()), sorted(joined(c.backupEntries, {"repair.log"})))
      << "what was copied stays";

  if (!c.undo.empty()) {
    ASSERT_EQ(shell("cd " + shellQuoted(machine.data) + " && " + c.undo), 0);
  }
  EXPECT_EQ(machine.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackupCopy,
    testing::Values(
        // The first copy is the data directory's: a file appears in it after its manifest.
        CopyCase{"data_changed_while_copying", "[ \"$CALLS\" = 1 ] && echo late > \"$1/late.txt\"\nexec \"$REAL\" \"$@\"",
                 "数据备份校验未通过，已停止。", "rm late.txt", {"data"}},
        CopyCase{"application_copy_differs", "\"$REAL\" \"$@\" || exit\n[ \"$CALLS\" = 2 ] && echo x >> \"$2/Contents/PkgInfo\"\nexit 0",
                 "旧版应用备份校验未通过，已停止。", "", {"application.app", "data"}},
        CopyCase{"ditto_fails_on_the_application", "[ \"$CALLS\" = 2 ] && exit 4\nexec \"$REAL\" \"$@\"",
                 "操作失败：ditto（4）", "", {"data"}}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane::test
