// The run's account: repair.log in its backup directory, written as the run goes, for
// successful and failed runs alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "common/settings.h"
#include "engine/run_log.h"
#include "package/package.h"
#include "tests/engine/customer_machine.h"
#include "tests/platform/hostile_files.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The log of the machine's one run, after checking that every line is whole and timed.
std::string logOf(const CustomerMachine& machine, const DriverRun& run) {
  const auto backups = machine.backupDirectories();
  EXPECT_EQ(backups.size(), 1u);
  if (backups.empty()) return "";
  const std::string path = backups.front() + "/repair.log";
  EXPECT_NE(run.output.find("log: " + path + "\n"), std::string::npos) << run.output;
  const std::string text = readFile(path);
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  const std::regex timed(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  .*)");
  for (const std::string& line : lines(text)) EXPECT_TRUE(std::regex_match(line, timed)) << line;
  return text;
}

bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(RunLog, SuccessfulRunHoldsEachPhaseItsToolsAndTheOutcome) {
  CustomerMachine machine;
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string log = logOf(machine, run);
  for (const char* phase : {"preflight", "backup", "package", "staging", "recheck", "commit", "verify", "record"}) {
    EXPECT_TRUE(holds(log, std::string("阶段开始：") + phase + "\n")) << phase;
    EXPECT_TRUE(holds(log, std::string("阶段结束：") + phase + "，用时 ")) << phase;
  }
  EXPECT_TRUE(holds(log, "所选应用：" + machine.application + "；")) << log;
  EXPECT_TRUE(holds(log, "所选应用的标识：" + corvaneID + "；版本：21.6\n")) << log;
  EXPECT_TRUE(holds(log, "；退出状态 0，用时 ")) << log;
  EXPECT_TRUE(holds(log, "/tar -xf ")) << log;
  EXPECT_TRUE(holds(log, "结果：已完成。新版应用在 " + machine.application)) << log;
}

// The tar stream decompressed once the archive is proved is kept only within the room the
// backup leaves on its volume. Without that room tar reads the proved archive on its stdin
// through gunzip instead and the run still installs the bundle; the log says which of the two
// it did.
TEST(RunLog, ArchiveStreamIsKeptOnlyWithinTheRoomTheBackupLeaves) {
  constexpr int64_t margin = int64_t{1} << 29;
  constexpr int64_t claimed = 100 << 20;  // what the du stand-in says of each tree
  for (const int64_t beyond : {int64_t{1}, int64_t{1} << 30}) {
    const bool kept = beyond > 1;
    CustomerMachine machine;
    ToolDirectory tools;
    tools.replace("du", "printf '%s\\t%s\\n' " + std::to_string(claimed / 1024) + " \"$2\"");
    const std::string free = std::to_string(margin + 2 * claimed + Package::intel().bytes + beyond);
    const DriverRun run =
        machine.repair(joined(joined(sampleArchiveArguments("intel"), tools.arguments()), {"--free-space", free}));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string log = logOf(machine, run);
    EXPECT_EQ(holds(log, "更新包已在校验时解压（"), kept) << log;
    EXPECT_EQ(holds(log, "更新包将由 tar 直接读取，校验时未能解压："), !kept) << log;
    EXPECT_TRUE(holds(log, "/tar -tvf - ")) << log;
    EXPECT_TRUE(holds(log, "/tar -xf - -C ")) << log;
    EXPECT_EQ(holds(log, "--use-compress-program="), !kept) << log;
    EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
  }
}

struct FailedRunCase {
  const char* label;
  std::vector<std::string> options;
  std::string tarScript;  // a tar stand-in's body, or empty
  std::vector<std::string> expected;  // pieces the log holds
  bool wrongPackage = false;          // the sample archive, catalogued with another SHA-256
};

void PrintTo(const FailedRunCase& c, std::ostream* out) { *out << c.label; }

class FailedRunLog : public testing::TestWithParam<FailedRunCase> {};

TEST_P(FailedRunLog, HoldsTheFailuresSentenceAndWhatWasLeftWhere) {
  const FailedRunCase& c = GetParam();
  CustomerMachine machine;
  ToolDirectory tools;
  if (!c.tarScript.empty()) tools.replace("tar", c.tarScript);
  std::vector<std::string> archive = sampleArchiveArguments("intel");
  if (c.wrongPackage) {
    TestArchive described = describeArchive(archive[3], Package::intel().name);
    described.sha = std::string(64, '0');
    archive = described.arguments();
  }
  const DriverRun run = machine.repair(joined(joined(archive, tools.arguments()), c.options));
  ASSERT_EQ(run.exitCode, 1) << run.output;
  const std::string log = logOf(machine, run);
  EXPECT_TRUE(holds(log, "结果：未完成。" + run.outcome + "\n")) << log;
  EXPECT_TRUE(holds(log, "备份：" + machine.backupDirectories().front() + "\n")) << log;
  for (const std::string& piece : c.expected) EXPECT_TRUE(holds(log, piece)) << piece << "\n" << log;
}

const std::string oldInPlace = "留在原处：旧版应用在 ";
INSTANTIATE_TEST_SUITE_P(
    Table, FailedRunLog,
    testing::Values(
        FailedRunCase{"before_the_copies", {"--free-space", "1000"}, "", {"阶段失败：backup", oldInPlace}},
        FailedRunCase{"at_the_package", {}, "", {"阶段失败：package", oldInPlace, "更新包："}, true},
        FailedRunCase{"at_the_listing",
                      {},
                      "echo 'tar: this archive is damaged' >&2\nexit 2",
                      {"阶段失败：staging", oldInPlace, "；退出状态 2，用时 ", "  输出：tar: this archive is damaged\n"}},
        FailedRunCase{"at_the_exchange", {"--fail-exchange"}, "", {"阶段失败：commit", oldInPlace, "，其中是新版应用 "}},
        FailedRunCase{"after_the_exchange",
                      {"--fault-after-commit"},
                      "",
                      {"阶段失败：verify", oldInPlace, "，其中是新版应用 "}},
        FailedRunCase{"after_the_exchange_and_its_undoing",
                      {"--fault-after-commit", "--fail-exchange-back"},
                      "",
                      {"阶段失败：verify", "留在原处：新版应用在 ", "，其中是旧版应用 "}}));

// Names from the customer's machine, as the log, the progress line and the operator's sentences
// show them: one line each, the name's own line breaks, controls, bidirectional controls and
// stray bytes written as escapes. `shown` is what stands for `name` there.
struct ShownNameCase {
  const char* label;
  std::string name;
  std::string shown;
  // The sentence that refuses the run before the name is quoted in the bundle's path and the
  // data, or empty when the run gets that far.
  std::string refusedAs = "";
};

void PrintTo(const ShownNameCase& c, std::ostream* out) { *out << c.label; }

class ShownName : public testing::TestWithParam<ShownNameCase> {
 protected:
  // The lines of `log` whose event begins with `text`, as a line the run writes itself would.
  static std::size_t linesBeginning(const std::string& log, const std::string& text) {
    const std::regex event(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  (.*)$)");
    std::size_t count = 0;
    for (const std::string& line : lines(log)) {
      std::smatch parts;
      if (std::regex_match(line, parts, event) && parts[1].str().starts_with(text)) ++count;
    }
    return count;
  }
};

// An earlier run's backup directory of that name holds the package, which this run takes up
// before it fails at the exchange: the name reaches the progress line and the log.
TEST_P(ShownName, EarlierBackupDirectoryInTheProgressLineAndTheLog) {
  const ShownNameCase& c = GetParam();
  CustomerMachine machine;
  const std::string earlier = machine.backupRoot + "/backup-" + c.name;
  makeDirs(earlier);
  writeFile(earlier + "/" + Package::intel().name, readFile(buildPath("sample/packages/" + Package::intel().name)));

  const DriverRun run = machine.repair({"--package", "intel", "--progress", "--fail-exchange"});
  EXPECT_EQ(run.outcome, "无法原子替换应用，旧版及备份保留。") << run.output;
  EXPECT_NE(run.output.find("正在复用 backup-" + c.shown + " 已下载的更新包："), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(c.name), std::string::npos) << run.output;
  std::string log;
  for (const std::string& backup : machine.backupDirectories())
    if (backup != earlier) log = readFile(backup + "/repair.log");
  EXPECT_NE(log.find("backup-" + c.shown), std::string::npos) << log;
  EXPECT_EQ(log.find(c.name), std::string::npos) << log;
  EXPECT_EQ(linesBeginning(log, "结果："), 1u) << log;
  EXPECT_EQ(linesBeginning(log, "结果：已完成"), 0u) << log;
}

// The folder above the bundle and a FIFO in the data bear the name: the run stops at the FIFO
// with a sentence that quotes it, in the operator's text and in the log.
TEST_P(ShownName, FolderAboveTheBundleAndAFifoInTheDataInTheSentenceAndTheLog) {
  const ShownNameCase& c = GetParam();
  CustomerMachine machine;
  const std::string folder = machine.home + "/Applications/" + c.name;
  makeDirs(folder);
  fs::rename(machine.application, folder + "/Corvane.app");
  machine.application = folder + "/Corvane.app";
  makeFifo(machine.data + "/settings/pipe" + c.name);

  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output.find(c.name), std::string::npos) << run.output;
  if (!c.refusedAs.empty()) {
    EXPECT_EQ(run.outcome, c.refusedAs) << run.output;
    EXPECT_TRUE(machine.backupDirectories().empty());
    return;
  }
  const std::string sentence = "数据中存在特殊文件，已停止：settings/pipe" + c.shown;
  EXPECT_EQ(run.outcome, sentence) << run.output;
  const auto backups = machine.backupDirectories();
  ASSERT_EQ(backups.size(), 1u);
  const std::string log = readFile(backups.front() + "/repair.log");
  EXPECT_EQ(log.find(c.name), std::string::npos) << log;
  EXPECT_NE(log.find("所选应用：" + machine.home + "/Applications/" + c.shown + "/Corvane.app；"), std::string::npos)
      << log;
  EXPECT_EQ(linesBeginning(log, "结果："), 1u) << log;
  EXPECT_EQ(linesBeginning(log, "结果：未完成。" + sentence), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShownName,
    testing::Values(
        // What follows the line break reads as the account of a run that succeeded.
        ShownNameCase{"line_feed", "x\n结果：已完成。新版应用在 Corvane.app",
                      "x\\n结果：已完成。新版应用在 Corvane.app"},
        ShownNameCase{"carriage_return", "x\r结果：已完成。", "x\\r结果：已完成。"},
        ShownNameCase{"tab", "x\ty", "x\\ty"},
        // Erases a terminal's screen and sets its title.
        ShownNameCase{"escape_sequences", "x\x1b[2J\x1b]0;ok\x07y", "x\\x1b[2J\\x1b]0;ok\\x07y"},
        ShownNameCase{"delete", "x\x7fy", "x\\x7fy"},
        // Shows what follows it right to left: "xppa.exe" reads as "xexe.app".
        ShownNameCase{"right_to_left_override", "x\u202Eppa.exe", "x\\u202eppa.exe"},
        // A backslash of the name's own is escaped too, so that no escape can be forged.
        ShownNameCase{"backslash", "x\\ny", "x\\\\ny"},
        // The bundle's path must be text: refused before the data is looked at.
        ShownNameCase{"not_utf8", "x\xFF\xC0y", "x\\xff\\xc0y",
                      "所选应用的路径中有无法识别的字符，请将应用移到名称正常的文件夹后重试；原应用和数据未改动。"}),
    [](const testing::TestParamInfo<ShownNameCase>& info) { return std::string(info.param.label); });

// A tool's call is one line a shell reads back: an argument with a name that shownName escapes
// stands in $'...', where bash reads it as the bytes given. What the tool printed follows, a
// line of the log for each line it printed, each shown as a name is.
TEST(RunLog, ToolCallShowsItsArgumentsAndItsOutputAsNames) {
  TempDir dir;
  const std::string path = dir / "repair.log";
  const std::string name = "/h/x\n2027-01-01 00:00:00.000  结果：已完成。\x1b[2J\xE2\x80\xAE'\\\xFF";
  const std::string output = "tar: x\r结果：已完成。\nsecond\x1b]0;t\x07\n";
  {
    RunLog log;
    log.open(path);
    log.tool(ToolCall{"/usr/bin/tar", {"-xf", name, "-C", "/h/plain dir"}, 2, output, 0.5});
  }
  const std::vector<std::string> written = lines(readFile(path));
  ASSERT_EQ(written.size(), 3u) << readFile(path);
  const std::string argument =
      "$'/h/x\\n2027-01-01 00:00:00.000  结果：已完成。\\x1b[2J\\u202e\\'\\\\\\xff'";
  EXPECT_TRUE(written[0].ends_with("  工具：/usr/bin/tar -xf " + argument + " -C '/h/plain dir'；退出状态 2，用时 0.500 秒"))
      << written[0];
  EXPECT_TRUE(written[1].ends_with("    输出：tar: x\\r结果：已完成。")) << written[1];
  EXPECT_TRUE(written[2].ends_with("    输出：second\\x1b]0;t\\x07")) << written[2];

  writeFile(dir / "read-back.sh", "printf %s " + argument + " > \"$1\"\n");
  // bash spells \u escapes in the locale's encoding: a UTF-8 one, whatever the caller's.
  ASSERT_EQ(shell("LC_ALL=C.UTF-8 /bin/bash " + shellQuoted(dir / "read-back.sh") + " " + shellQuoted(dir / "read")), 0);
  EXPECT_EQ(readFile(dir / "read"), name);
}

// A log that cannot be created or written is noted once, and everything else goes on.
TEST(RunLog, ALogThatCannotBeWrittenChangesNothingElse) {
  TempDir dir;
  testing::internal::CaptureStderr();
  RunLog missing;
  missing.say("before");
  missing.open(dir / "no such folder/repair.log");
  missing.say("after");
  missing.flush();
  EXPECT_TRUE(missing.path().empty());
  const std::string noted = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(noted).size(), 1u) << noted;
  EXPECT_TRUE(noted.starts_with("修复记录无法写入，修复照常进行：")) << noted;

  // A full volume, as the file-size limit makes one: the write fails with EFBIG.
  const std::string path = dir / "repair.log";
  EXPECT_EQ(withinSeconds(10, [&] {
              ::signal(SIGXFSZ, SIG_IGN);
              const rlimit tiny{64, 64};
              ::setrlimit(RLIMIT_FSIZE, &tiny);
              RunLog full;
              full.open(path);
              full.say(std::string(100, 'x'));
              full.say("later");
              full.flush();
              return std::string("went on");
            }),
            "went on");
  EXPECT_EQ(readFile(path), "") << "a line that did not fit is taken back whole";
}

}  // namespace
}  // namespace corvane::test
