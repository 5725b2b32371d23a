// The staged bundle's flush and the recheck before the exchange, the exchange, the checks after
// it with the rollback, and the result record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "engine/repair.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "tests/engine/customer_machine.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

const std::string changedSinceBackup = "备份后应用或数据发生变化，已停止，请退出Corvane后重新修复。";

std::vector<std::string> firstStatuses(std::size_t count) {
  return {successStatuses().begin(), successStatuses().begin() + static_cast<long>(count)};
}

// The bundle the archive unpacked, wherever the run left it.
std::string stagedBundle(const CustomerMachine& machine) {
  const auto staging = machine.stagingDirectories();
  EXPECT_EQ(staging.size(), 1u);
  return staging.empty() ? "" : staging.front() + "/Corvane.app";
}

// What a run of the engine in this process ended with: the operator's sentence of its failure
// (empty after success) and the statuses it reported.
struct EngineRun {
  std::string failure;
  std::vector<std::string> statuses;
};

// The engine on `machine` in this process, installing the sample intel archive, so that a test
// can reach the options' seams and observers.
EngineRun performInProcess(const CustomerMachine& machine, const EngineOptions& options, bool faultAfterCommit = false) {
  EngineRun run;
  const Repair job{machine.application, machine.data, machine.backupRoot, Package::intel(),
                   [&](const std::string& text) { run.statuses.push_back(text); }};
  try {
    job.perform(buildPath("sample/packages/" + Package::intel().name), false, faultAfterCommit, options);
  } catch (...) {
    run.failure = operatorText(std::current_exception());
  }
  return run;
}

struct FailureCase {
  const char* label;
  std::string tool;     // the tool replaced by a stand-in, or empty
  std::string body;     // the stand-in's body; $DATA, $APP and the rest of shellPlaces() name the places
  std::vector<std::string> options;
  std::string expected;
  std::size_t statuses;  // how many of the success statuses were reported
  std::string undo;      // shell command that takes back the change; the places as above
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

// Every failure here ends with the old bundle at the selected location and the new one still
// (or again) in the staging directory, the data as it was, and no result record.
class OldBundleStays : public testing::TestWithParam<FailureCase> {};

TEST_P(OldBundleStays, FailureLeavesTheOldBundleInPlace) {
  const FailureCase& c = GetParam();
  CustomerMachine machine;
  ToolDirectory tools;
  if (!c.tool.empty()) tools.replace(c.tool, machine.shellPlaces() + c.body);
  const std::string before = machine.snapshot();

  const DriverRun run = machine.repair(joined(joined(sampleArchiveArguments("intel"), tools.arguments()), c.options));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, c.expected) << run.output;
  EXPECT_EQ(run.statuses, firstStatuses(c.statuses));

  if (!c.undo.empty()) {
    ASSERT_EQ(shell(machine.shellPlaces() + c.undo), 0);
  }
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_EQ(bundleVersion(stagedBundle(machine)), "21.8.3");
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_FALSE(fs::exists(machine.backupDirectories().front() + "/result.json"));
}

const std::string lastValidation = "\nexec \"$REAL\" \"$@\"";
// codesign --verify --deep --strict PATH checks the staged bundle before the exchange and the
// installed one after it: the stand-in acts only when it is asked about the installed one.
const std::string afterExchange = "[ \"$4\" = \"$APP\" ] && ";
const std::string specialFile = "数据中存在特殊文件，已停止：";

INSTANTIATE_TEST_SUITE_P(
    BeforeExchange, OldBundleStays,
    testing::Values(
        FailureCase{"fault_before_commit", "", "", {"--fault-before-commit"}, "TEST: before commit", 2, ""},
        // lipo is the last tool before the recheck: what it does happens after the backup.
        FailureCase{"data_changed_after_backup", "lipo", "echo new > \"$DATA/added.txt\"" + lastValidation, {},
                    changedSinceBackup, 2, "rm \"$DATA/added.txt\""},
        FailureCase{"application_changed_after_backup", "lipo",
                    "echo new > \"$APP/Contents/Resources/added.txt\"" + lastValidation, {}, changedSinceBackup, 2,
                    "rm \"$APP/Contents/Resources/added.txt\""},
        // A tree the recheck cannot inventory fails with the inventory's own sentence.
        FailureCase{"data_cannot_be_inventoried", "lipo", makeSocketCommand("\"$DATA\"", "socket") + lastValidation, {},
                    specialFile + "socket", 2, "rm \"$DATA/socket\""},
        FailureCase{"application_cannot_be_inventoried", "lipo",
                    makeSocketCommand("\"$APP/Contents/Resources\"", "socket") + lastValidation, {},
                    specialFile + "Contents/Resources/socket", 2, "rm \"$APP/Contents/Resources/socket\""},
        FailureCase{"exchange_fails", "", "", {"--fail-exchange"}, "无法原子替换应用，旧版及备份保留。", 3, ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    AfterExchange, OldBundleStays,
    testing::Values(
        FailureCase{"fault_after_commit", "", "", {"--fault-after-commit"}, "TEST: after commit", 3, ""},
        // codesign runs twice: on the staged bundle, then on the installed one after the exchange.
        FailureCase{"installed_bundle_fails_verification", "codesign", afterExchange + "exit 5" + lastValidation, {},
                    "操作失败：codesign（5）", 3, ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// The run's log, a line for each event in the order they came.
std::vector<std::string> logLines(const CustomerMachine& machine) {
  const auto backups = machine.backupDirectories();
  EXPECT_EQ(backups.size(), 1u);
  std::vector<std::string> lines;
  if (backups.empty()) return lines;
  std::istringstream in(readFile(backups.front() + "/repair.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Where the first line that holds `piece` stands, or the number of lines when none does.
std::size_t lineOf(const std::vector<std::string>& lines, const std::string& piece) {
  const auto found = std::find_if(lines.begin(), lines.end(),
                                  [&](const std::string& line) { return line.find(piece) != std::string::npos; });
  return static_cast<std::size_t>(found - lines.begin());
}

const std::string flushedToDisk = "新版应用已写入磁盘：";

struct ChangeCase {
  const char* label;
  std::string change;  // shell command run as the verify phase begins; places as in shellPlaces()
  std::string undo;    // the same, taking the change back
  bool sealFails;      // codesign fails when asked about the installed bundle
  std::string expected;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.label; }

class ChangedAfterExchange : public testing::TestWithParam<ChangeCase> {};

// The data changes after the exchange, as the verify phase begins. The installed bundle's seal
// and the data are checked at once, the seal on a thread of its own: whichever ends first, the
// seal's failure is the one reported when both fail, the data's otherwise. Either way the old
// bundle goes back, and the seal's check is in the run's log with its exit status.
TEST_P(ChangedAfterExchange, OldBundleGoesBackWithTheSealsFailureFirst) {
  const ChangeCase& c = GetParam();
  CustomerMachine machine;
  ToolDirectory tools;
  if (c.sealFails) tools.replace("codesign", machine.shellPlaces() + afterExchange + "exit 5" + lastValidation);
  const std::string before = machine.snapshot();

  EngineOptions options(Tools::inDirectory(tools.path()));
  int changes = 0;
  options.phaseBegins = [&](const std::string& phase) {
    if (phase == "verify" && shell(machine.shellPlaces() + c.change) == 0) ++changes;
  };
  const EngineRun run = performInProcess(machine, options);

  EXPECT_EQ(changes, 1);
  EXPECT_EQ(run.failure, c.expected);
  EXPECT_EQ(run.statuses, firstStatuses(3));
  ASSERT_EQ(shell(machine.shellPlaces() + c.undo), 0);
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_EQ(bundleVersion(stagedBundle(machine)), "21.8.3");
  const std::vector<std::string> log = logLines(machine);
  const std::string sealCheck = "/codesign --verify --deep --strict " + machine.application + "；退出状态 ";
  EXPECT_LT(lineOf(log, sealCheck + (c.sealFails ? "5" : "0")), log.size()) << testing::PrintToString(log);
  EXPECT_LT(lineOf(log, "阶段开始：verify"), lineOf(log, sealCheck));
  EXPECT_FALSE(fs::exists(machine.backupDirectories().front() + "/result.json"));
}

const std::string addFile = "echo new > \"$DATA/added.txt\"";
const std::string removeFile = "rm \"$DATA/added.txt\"";
const std::string addSocket = makeSocketCommand("\"$DATA\"", "socket");
const std::string removeSocket = "rm \"$DATA/socket\"";
INSTANTIATE_TEST_SUITE_P(
    Table, ChangedAfterExchange,
    testing::Values(ChangeCase{"data_changed", addFile, removeFile, false, "数据发生意外变化。"},
                    // The operator reads the inventory's own sentence.
                    ChangeCase{"data_cannot_be_inventoried", addSocket, removeSocket, false, specialFile + "socket"},
                    ChangeCase{"seal_fails_and_data_changed", addFile, removeFile, true, "操作失败：codesign（5）"},
                    ChangeCase{"seal_fails_and_data_cannot_be_inventoried", addSocket, removeSocket, true,
                               "操作失败：codesign（5）"}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.label); });

// The staged bundle goes to disk at the end of staging, once it has been validated (lipo is the
// last check), and before the recheck begins: between the recheck and the exchange there is
// only the recheck's status call.
TEST(StagedBundleFlush, ComesAfterTheValidationAndBeforeTheRecheck) {
  CustomerMachine machine;
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> log = logLines(machine);
  const std::size_t flushed = lineOf(log, flushedToDisk + stagedBundle(machine));
  ASSERT_LT(flushed, log.size()) << testing::PrintToString(log);
  EXPECT_LT(lineOf(log, " -archs "), flushed);
  EXPECT_LT(flushed, lineOf(log, "阶段结束：staging"));
  EXPECT_LT(lineOf(log, "阶段结束：staging"), lineOf(log, "阶段开始：recheck"));
}

// A bundle that the validation refuses is not flushed at all.
TEST(StagedBundleFlush, NotMadeForARefusedBundle) {
  CustomerMachine machine;
  ToolDirectory tools;
  tools.replace("lipo", "echo arm64");
  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), tools.arguments()));
  EXPECT_EQ(run.outcome, "更新包芯片类型不匹配。") << run.output;
  const std::vector<std::string> log = logLines(machine);
  EXPECT_LT(lineOf(log, "阶段失败：staging"), log.size());
  EXPECT_EQ(lineOf(log, flushedToDisk), log.size()) << testing::PrintToString(log);
}

// When the old bundle cannot be put back, the new one stays installed and the operator is
// told to keep the backup, not what went wrong after the exchange.
TEST(Rollback, FailedExchangeBackLeavesTheNewBundleAndSaysSo) {
  CustomerMachine machine;
  const std::string applicationBefore = treeSnapshot(machine.application);
  const std::string dataBefore = treeSnapshot(machine.data);
  const DriverRun run =
      machine.repair(joined(sampleArchiveArguments("intel"), {"--fault-after-commit", "--fail-exchange-back"}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, "自动恢复旧版失败，请保留备份并联系售后。");
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
  EXPECT_EQ(treeSnapshot(stagedBundle(machine)), applicationBefore);
  EXPECT_EQ(treeSnapshot(machine.data), dataBefore);
  EXPECT_FALSE(fs::exists(machine.backupDirectories().front() + "/result.json"));
}

struct FlushCase {
  const char* label;
  bool faultAfterCommit;
  int brokenAfterExchange;  // the exchange (1: the commit, 2: the exchange back) after which the flush fails
};

void PrintTo(const FlushCase& c, std::ostream* out) { *out << c.label; }

class FailingFlush : public testing::TestWithParam<FlushCase> {};

// A flush that fails once the bundles have traded places is a failure after the exchange like
// any other: the old bundle goes back, and the first failure after the exchange is the one
// reported. The flush is made to fail by putting a link to the staging directory in its place
// for a moment: the run's own directory is flushed only as itself, never through a link, while
// the exchanges, going through it, still work.
TEST_P(FailingFlush, FirstFailureAfterTheExchangeIsReportedWithTheOldBundleBack) {
  const FlushCase& c = GetParam();
  CustomerMachine machine;
  const std::string before = machine.snapshot();

  EngineOptions options(Tools::installed());
  int exchanges = 0;
  std::string directory;
  std::string moved;
  options.exchange = [&](const std::string& a, const std::string& b) {
    const bool traded = platform::exchange(a, b);
    ++exchanges;
    directory = fs::path(b).parent_path().string();
    moved = directory + ".moved";
    if (exchanges == c.brokenAfterExchange) {
      fs::rename(directory, moved);
      fs::create_directory_symlink(moved, directory);
    } else if (exchanges == c.brokenAfterExchange + 1) {
      fs::remove(directory);
      fs::rename(moved, directory);
    }
    return traded;
  };
  const EngineRun run = performInProcess(machine, options, c.faultAfterCommit);
  if (fs::is_symlink(directory)) {
    fs::remove(directory);
    fs::rename(moved, directory);
  }

  EXPECT_EQ(exchanges, 2);
  if (c.faultAfterCommit) {
    EXPECT_EQ(run.failure, "TEST: after commit");
  } else {
    EXPECT_TRUE(run.failure.starts_with("无法打开“" + directory + "”")) << run.failure;
  }
  EXPECT_EQ(run.statuses, firstStatuses(3));
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_EQ(bundleVersion(stagedBundle(machine)), "21.8.3");
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_FALSE(fs::exists(machine.backupDirectories().front() + "/result.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailingFlush,
    testing::Values(FlushCase{"after_the_exchange", false, 1}, FlushCase{"after_the_exchange_back", true, 2}),
    [](const testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.label); });

// A record that cannot be written fails the run with the write's error, but the new bundle,
// verified, stays installed: there is nothing to roll back for.
TEST(ResultRecord, UnwritableRecordFailsWithoutRollback) {
  CustomerMachine machine;
  ToolDirectory tools;
  // After the exchange the backup directory goes missing (as if removed meanwhile).
  tools.replace("codesign", machine.shellPlaces() + afterExchange + "mv \"$ROOT\" \"$ROOT.moved\"" + lastValidation);
  const std::string applicationBefore = treeSnapshot(machine.application);
  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), tools.arguments()));
  EXPECT_EQ(run.exitCode, 1);

  std::string backup;
  for (const auto& entry : fs::directory_iterator(machine.backupRoot + ".moved"))
    if (entry.path().filename().string().starts_with("backup-")) backup = entry.path().filename().string();
  ASSERT_FALSE(backup.empty());
  const std::string record = machine.backupRoot + "/" + backup + "/result.json";
  EXPECT_EQ(run.outcome, SystemError("写入", record, ENOENT).description()) << run.output;
  EXPECT_EQ(run.statuses, firstStatuses(3));
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
  EXPECT_EQ(treeSnapshot(stagedBundle(machine)), applicationBefore);
}

// The backup's path goes into the record as it is, and a record holds UTF-8 only: a backup
// root whose name is not UTF-8 fails the record with the serializer's error, after the
// exchange. The new bundle stays installed, and nothing of the record is left on disk.
TEST(ResultRecord, RecordThatCannotBeSerializedFailsWithoutRollback) {
  CustomerMachine machine;
  machine.backupRoot = fs::path(machine.backupRoot).parent_path().string() + "/Recovery\xff";
  const std::string applicationBefore = treeSnapshot(machine.application);
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  EXPECT_EQ(run.exitCode, 1);
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  const std::string backup = machine.backupDirectories().front();
  // The sentence quotes the path with its stray byte escaped.
  std::string shown = backup;
  shown.replace(shown.find("Recovery\xff"), 9, "Recovery\\xff");
  EXPECT_EQ(run.outcome, "无法生成 JSON 记录“" + shown + "/result.json”：记录中有不是有效 UTF-8 编码的文字。")
      << run.output;
  EXPECT_EQ(run.statuses, firstStatuses(3));
  EXPECT_EQ(entryNames(backup),
            (std::vector<std::string>{"application.app", "data", "data-sha256.json", "repair.log"}));
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
  EXPECT_EQ(treeSnapshot(stagedBundle(machine)), applicationBefore);
}

// "from" names the version repaired, whichever accepted spelling of it the bundle carried.
TEST(ResultRecord, FromIs21_6WhenTheBundleSaid21_6_0) {
  CustomerMachine machine;
  fs::remove_all(machine.application);
  BundleRecipe recipe;
  recipe.version = "21.6.0";
  recipe.sealed = false;
  makeBundle(machine.application, recipe);
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(bundleVersion(stagedBundle(machine)), "21.6.0");
  EXPECT_EQ(nlohmann::json::parse(readFile(run.outcome + "/result.json"))["from"], "21.6");
}

}  // namespace
}  // namespace corvane::test
