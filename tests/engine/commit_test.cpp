// The staged bundle's flush and the recheck before the exchange, the exchange, the checks after
// it with the rollback, and the result record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "engine/repair.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "platform/lock_file.h"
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

// Another user who may write the folder that holds the application (it is 0777 here) acts
// there: as root, as nobody (given a way to that folder); otherwise as the same user. $S is
// the run's staging directory, found by its name.
const std::string asAnotherUser =
    "chmod 0777 \"$APPS\" && chmod o+x \"$(dirname \"$(dirname \"$APPS\")\")\" || exit 90\n"
    "S=$(ls -d \"$APPS\"/.corvane-upgrade-*)\n" +
    std::string(runningAsRoot() ? "OTHER='setpriv --reuid=nobody --regid=nogroup --clear-groups'\n" : "OTHER=\n");
const std::string stagingName = "S=$(ls -d \"$APPS\"/.corvane-upgrade-*)\n";
const std::string notTheProved = "安装的应用不是校验过的新版，已停止并换回旧版；旧版及备份保留。";

INSTANTIATE_TEST_SUITE_P(
    AfterExchange, OldBundleStays,
    testing::Values(
        FailureCase{"fault_after_commit", "", "", {"--fault-after-commit"}, "TEST: after commit", 3, ""},
        // codesign runs twice: on the staged bundle, then on the installed one after the exchange.
        FailureCase{"installed_bundle_fails_verification", "codesign", afterExchange + "exit 5" + lastValidation, {},
                    "操作失败：codesign（5）", 3, ""},
        // The data checked after the seal, not beside it: a change made while the seal is
        // checked is found.
        FailureCase{"data_changed_while_the_seal_is_checked", "codesign",
                    afterExchange + "{ \"$REAL\" \"$@\"; status=$?; echo new > \"$DATA/added.txt\"; exit $status; }" +
                        lastValidation,
                    {}, "数据发生意外变化。", 3, "rm \"$DATA/added.txt\""},
        // As the last check of the staged bundle runs, its staging directory is renamed aside
        // and another one put in its place, holding a sealed 21.8.3 bundle of the target, its
        // own: what the run proved is still what it holds, and nothing else is installed.
        FailureCase{"staging_directory_replaced_while_checked", "lipo",
                    asAnotherUser + "$OTHER mv \"$S\" \"$APPS/aside\" && $OTHER mkdir \"$S\" && $OTHER tar -xzf - -C \"$S\" < " +
                        shellQuoted(buildPath("sample/packages/" + Package::intel().name)) + " || exit 91" +
                        lastValidation,
                    {}, notTheProved, 3,
                    stagingName + "rm -rf \"$S\" && mv \"$APPS/aside\" \"$S\" && chmod 0755 \"$APPS\""},
        // As tar begins to unpack, the staging directory is renamed aside and a link to a folder
        // of the other user's put in its place: tar unpacks into the directory the run made,
        // and nothing reaches the other user's folder.
        FailureCase{"staging_directory_replaced_by_a_link_before_unpacking", "tar",
                    "if [ \"$1\" = -xf ]; then\n" + asAnotherUser +
                        "$OTHER mkdir \"$APPS/theirs\" && $OTHER mv \"$S\" \"$APPS/aside\" && "
                        "$OTHER ln -s \"$APPS/theirs\" \"$S\" || exit 91\nfi" + lastValidation,
                    {}, notTheProved, 3,
                    stagingName + "rm \"$S\" && rmdir \"$APPS/theirs\" && mv \"$APPS/aside\" \"$S\" && chmod 0755 \"$APPS\""}),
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

struct MovedCase {
  const char* label;
  bool faultAfterCommit;
  // Shell commands run just before and just after the exchange; $S names the staging directory,
  // the rest of shellPlaces() the places.
  std::string beforeExchange;
  std::string afterExchange;
  std::string undo;  // the same, taking the change back once the run has ended
  std::string expected;
};

void PrintTo(const MovedCase& c, std::ostream* out) { *out << c.label; }

class MovedAroundTheExchange : public testing::TestWithParam<MovedCase> {};


// Whoever may write the folder that holds the application may rename and replace what is in
// it, the run's staging directory and the installed bundle included. The exchange is made
// between the directories the run holds, whatever stands at their names; the fault switch comes
// first after it; then what is installed must be the bundle that was proved, in the staging
// directory at its name, or the old bundle goes back.
TEST_P(MovedAroundTheExchange, OnlyTheProvedBundleIsEverInstalled) {
  const MovedCase& c = GetParam();
  CustomerMachine machine;
  const std::string before = machine.snapshot();

  EngineOptions options(Tools::installed());
  int exchanges = 0;
  std::string places;
  options.exchange = [&](const std::function<int()>& exchange) {
    if (++exchanges == 1) {
      places = machine.shellPlaces() + "S=" + shellQuoted(machine.stagingDirectories().front()) + "\n";
      EXPECT_EQ(shell(places + c.beforeExchange), 0);
    }
    const int refusal = exchange();
    if (exchanges == 1) {
      EXPECT_EQ(shell(places + c.afterExchange), 0);
    }
    return refusal;
  };
  const EngineRun run = performInProcess(machine, options, c.faultAfterCommit);
  ASSERT_EQ(shell(places + c.undo), 0);

  EXPECT_EQ(exchanges, 2);
  EXPECT_EQ(run.failure, c.expected);
  EXPECT_EQ(run.statuses, firstStatuses(3));
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_EQ(bundleVersion(stagedBundle(machine)), "21.8.3");
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_FALSE(fs::exists(machine.backupDirectories().front() + "/result.json"));
}

const std::string linkInPlace = "mv \"$S\" \"$APPS/moved\" && ln -s \"$APPS/moved\" \"$S\"";
const std::string linkTakenBack = "rm \"$S\" && mv \"$APPS/moved\" \"$S\"";
INSTANTIATE_TEST_SUITE_P(
    Table, MovedAroundTheExchange,
    testing::Values(
        // The fault switch is the first check after the exchange: nothing before it fails on
        // the link, the flush included.
        MovedCase{"fault_after_commit_with_a_link_for_the_staging_directory", true, linkInPlace, "", linkTakenBack,
                  "TEST: after commit"},
        MovedCase{"link_for_the_staging_directory", false, linkInPlace, "", linkTakenBack, notTheProved},
        // Another bundle, here a copy of the old one, put at the selected location once the
        // proved one is installed: the old bundle itself goes back, the copy takes the staged
        // place, and the new bundle lies where it was moved.
        MovedCase{"installed_bundle_replaced", false, "",
                  "mv \"$APP\" \"$APPS/moved.app\" && cp -a \"$S/Corvane.app\" \"$APP\"",
                  "rm -rf \"$S/Corvane.app\" && mv \"$APPS/moved.app\" \"$S/Corvane.app\"", notTheProved}),
    [](const testing::TestParamInfo<MovedCase>& info) { return std::string(info.param.label); });

// A refused exchange changes nothing, and the run's log says why in the file system's words:
// here the application moved away between the recheck and the exchange, as its status call
// announces the commit.
TEST(Exchange, RefusalIsLoggedWithItsCause) {
  CustomerMachine machine;
  const std::string before = machine.snapshot();
  const std::string aside = machine.application + ".aside";
  std::vector<std::string> statuses;
  const Repair job{machine.application, machine.data, machine.backupRoot, Package::intel(),
                   [&](const std::string& text) {
                     statuses.push_back(text);
                     if (statuses.size() == 3) fs::rename(machine.application, aside);
                   }};
  std::string failure;
  try {
    job.perform(buildPath("sample/packages/" + Package::intel().name), false, false,
                EngineOptions(Tools::installed()));
  } catch (...) {
    failure = operatorText(std::current_exception());
  }
  fs::rename(aside, machine.application);
  EXPECT_EQ(failure, "无法原子替换应用，旧版及备份保留。");
  EXPECT_EQ(machine.snapshot(), before);
  const std::vector<std::string> log = logLines(machine);
  const std::string why = "交换未成功：" +
                          SystemError("交换", machine.application + "”与“" + stagedBundle(machine), ENOENT).description();
  EXPECT_LT(lineOf(log, why), log.size()) << testing::PrintToString(log);
}

// Whatever a phase throws, of the system's own kinds or not, ends the run with its account in
// the log and reaches the caller.
TEST(Exchange, FailureOfAnyKindEndsTheRunWithItsAccount) {
  CustomerMachine machine;
  EngineOptions options(Tools::installed());
  options.exchange = [](const std::function<int()>&) -> int { throw 42; };
  const Repair job{machine.application, machine.data, machine.backupRoot, Package::intel(), [](const std::string&) {}};
  bool thrown = false;
  try {
    job.perform(buildPath("sample/packages/" + Package::intel().name), false, false, options);
  } catch (int) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  const std::vector<std::string> log = logLines(machine);
  EXPECT_LT(lineOf(log, "阶段失败：commit"), log.size()) << testing::PrintToString(log);
  EXPECT_LT(lineOf(log, "结果：未完成。发生未知错误，操作未能完成。"), log.size()) << testing::PrintToString(log);
  // The lock went with the run: the next one can take it.
  platform::LockFile lock;
  ASSERT_TRUE(lock.open(machine.backupRoot + "/repair.lock"));
  EXPECT_TRUE(lock.tryLockExclusive());
}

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
