// The run's progress reports: their order and totals for whole runs on the sample machine, the
// throttle on trees of many small files, the download's count through the driver, and the
// operator's line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/repair_error.h"
#include "engine/progress.h"
#include "engine/repair.h"
#include "package/package.h"
#include "tests/engine/customer_machine.h"
#include "tests/server/package_server.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// One call of the progress callback. The thread id is filled in only by repairRecording; the tests
// that drive the reporter directly leave it default.
struct Report {
  Progress progress;
  std::thread::id thread;
  Clock::time_point at;
};

// What one in-process run reported.
struct RecordedRun {
  std::vector<Report> reports;
  std::vector<std::string> statuses;
  std::string failure;  // operator text, empty on success
  Clock::duration elapsed{};
};

// Runs a whole repair inside the test process from the sample archive on disk. An exception is
// turned into text instead of being passed on, so a failed run still hands back the reports and
// statuses gathered up to that point.
RecordedRun repairRecording(const CustomerMachine& machine, bool faultBeforeCommit = false,
                            bool faultAfterCommit = false) {
  RecordedRun run;
  // Both callbacks write into `run` by reference. `run` is declared before the job and so outlives
  // it.
  const Repair job{
      .application = machine.application,
      .data = machine.data,
      .backupRoot = machine.backupRoot,
      .package = Package::intel(),
      .status = [&](const std::string& text) { run.statuses.push_back(text); },
      .progress = [&](const Progress& progress) {
        // The id is read inside the callback, so it names the thread that made the report, not the
        // one that built the job.
        run.reports.push_back({progress, std::this_thread::get_id(), Clock::now()});
      },
  };
  const Clock::time_point start = Clock::now();
  try {
    job.perform(buildPath("sample/packages/" + Package::intel().name), faultBeforeCommit, faultAfterCommit,
                EngineOptions(Tools::installed()));
  } catch (...) {
    // std::current_exception gives the exception only while the handler is running, so the text
    // has to be made here. Callers take an empty `failure` as success.
    run.failure = operatorText(std::current_exception());
  }
  // Taken after the handler, so a failed run has its duration too.
  run.elapsed = Clock::now() - start;
  return run;
}

// Every entry below `root` and the bytes of its regular files, links not followed, counted
// here without the engine.
TreeSize sizeOnDisk(const std::string& root) {
  TreeSize size;
  // The iterator's constructor would throw on a missing root; here that counts as an empty tree.
  if (!fs::exists(root)) return size;
  // The iterator leaves out the root itself and by default lists a link to a directory without
  // entering it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ++size.entries;
    // is_regular_file looks through a link, so is_symlink must be asked as well. A folder holding
    // a 10-byte file and a link to that file gives 2 entries and 10 bytes, not 20.
    if (entry.is_regular_file() && !entry.is_symlink()) size.bytes += static_cast<int64_t>(entry.file_size());
  }
  return size;
}

// The reports grouped by step, in the order the steps came.
std::vector<std::pair<ProgressStep, std::vector<Progress>>> bySteps(const std::vector<Report>& reports) {
  std::vector<std::pair<ProgressStep, std::vector<Progress>>> steps;
  for (const Report& report : reports) {
    // Only neighbouring reports are joined. Steps A A B A give three groups, A, B and A, and it is
    // this second A that lets expectOrderly notice a step that came back. Grouping through a map
    // would hide it.
    if (steps.empty() || steps.back().first != report.progress.step) steps.push_back({report.progress.step, {}});
    steps.back().second.push_back(report.progress);
  }
  return steps;
}

// What holds for the reports of any run: each step once and in order, from 0 upwards; each step
// but the run's last complete; the run's share done never going back.
void expectOrderly(const std::vector<Report>& reports) {
  // ASSERT ends only this helper, not the test that called it. The check comes first because the
  // rest reads the reports by position.
  ASSERT_FALSE(reports.empty());
  const auto steps = bySteps(reports);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [step, list] = steps[i];
    const std::string name = progressStepName(step);
    if (i > 0) {
      // The comparison uses the enumerators' values, so ProgressStep must be declared in the order
      // the steps run. A skipped step is allowed, as with the download when the archive is local.
      EXPECT_LT(steps[i - 1].first, step) << name << " out of order or repeated";
    }
    EXPECT_EQ(list.front().done, 0) << name;
    // Equal neighbours are allowed: a step with nothing to count starts and ends at 0.
    for (std::size_t k = 1; k < list.size(); ++k) EXPECT_GE(list[k].done, list[k - 1].done) << name;
    // The last step is exempt because a failed run may stop in the middle of it. For the others a
    // total of -1, meaning not yet known, must have been replaced by the step's end.
    if (i + 1 < steps.size()) {
      EXPECT_GE(list.back().total, 0) << name;
      EXPECT_EQ(list.back().done, list.back().total) << name << " ended incomplete";
    }
  }
  for (std::size_t k = 0; k < reports.size(); ++k) {
    EXPECT_GE(reports[k].progress.fraction, 0);
    EXPECT_LE(reports[k].progress.fraction, 1);
    if (k > 0) {
      // Compared over all reports and not per step, so a drop where one step hands over to the
      // next is caught too.
      EXPECT_GE(reports[k].progress.fraction, reports[k - 1].progress.fraction) << "report " << k;
    }
  }
}

TEST(Progress, SuccessfulRunReportsEveryStepWithTheTreesTotalsOnItsOwnThread) {
  CustomerMachine machine;
  // Both trees are measured before the run, since a successful run replaces the application and
  // its old size could no longer be counted.
  const TreeSize data = sizeOnDisk(machine.data);
  const TreeSize application = sizeOnDisk(machine.application);
  const RecordedRun run = repairRecording(machine);
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.statuses, successStatuses()) << "the status texts are not changed by progress";
  expectOrderly(run.reports);
  for (const Report& report : run.reports) EXPECT_EQ(report.thread, std::this_thread::get_id());

  // A local archive: no download.
  std::map<ProgressStep, Progress> last;
  // Keeps the final report of each step. A repeated step would overwrite its earlier entry here,
  // but expectOrderly has already failed the test for that.
  for (const auto& [step, list] : bySteps(run.reports)) last[step] = list.back();
  struct Count {
    ProgressStep step;
    ProgressUnit unit;
    int64_t total;
  };
  // Walks over both trees count the entries of data and application together; the walk after the
  // commit counts the data alone. Copies count bytes, their verification counts entries. The sums
  // come from sizeOnDisk, so the engine's own counting is checked against an independent one.
  const std::vector<Count> counts = {
      {ProgressStep::readingTrees, ProgressUnit::files, data.entries + application.entries},
      {ProgressStep::measuring, ProgressUnit::steps, 1},
      {ProgressStep::copyingData, ProgressUnit::bytes, data.bytes},
      {ProgressStep::verifyingDataCopy, ProgressUnit::files, data.entries},
      {ProgressStep::copyingApplication, ProgressUnit::bytes, application.bytes},
      {ProgressStep::verifyingApplicationCopy, ProgressUnit::files, application.entries},
      {ProgressStep::verifyingPackage, ProgressUnit::bytes, Package::intel().bytes},
      {ProgressStep::extracting, ProgressUnit::steps, 2},
      {ProgressStep::verifyingBundle, ProgressUnit::steps, 1},
      {ProgressStep::rechecking, ProgressUnit::files, data.entries + application.entries},
      {ProgressStep::committing, ProgressUnit::steps, 1},
      {ProgressStep::verifyingResult, ProgressUnit::files, data.entries},
      {ProgressStep::recording, ProgressUnit::steps, 1},
  };
  // Has to come before the loop: last[step] would quietly insert a blank entry for a step that
  // never reported. Equal sizes also rule out an extra step, such as a download.
  ASSERT_EQ(last.size(), counts.size());
  for (const auto& [step, unit, total] : counts) {
    EXPECT_EQ(last[step].unit, unit) << progressStepName(step);
    EXPECT_EQ(last[step].total, total) << progressStepName(step);
    EXPECT_EQ(last[step].done, total) << progressStepName(step);
  }
  // The first walk does not know its total until it has ended.
  EXPECT_EQ(run.reports.front().progress.step, ProgressStep::readingTrees);
  // -1 is the mark for an unknown total. The table above shows that the same step ends with the
  // real one.
  EXPECT_EQ(run.reports.front().progress.total, -1);

  const Progress& final = run.reports.back().progress;
  EXPECT_EQ(final.step, ProgressStep::recording);
  // Compared exactly, without a tolerance: the end of the run must be 1.0 itself and not a sum
  // that rounds close to it.
  EXPECT_EQ(final.fraction, 1.0);
  EXPECT_EQ(progressLine(final), "已完成");
}

// One injected fault and the place where the reports must end. `lastStepComplete` says whether
// that step had reached its total when the fault struck.
struct FailedRun {
  const char* label;
  bool faultBeforeCommit;
  bool faultAfterCommit;
  ProgressStep lastStep;
  bool lastStepComplete;
};
// googletest finds this overload through the parameter's namespace and prints the label in
// messages; without it, it would dump the struct's bytes.
void PrintTo(const FailedRun& c, std::ostream* out) { *out << c.label; }

class ProgressOfAFailedRun : public testing::TestWithParam<FailedRun> {};

// The reports stop where the run did; nothing claims the run finished.
TEST_P(ProgressOfAFailedRun, StopsWhereTheRunStopped) {
  const FailedRun& c = GetParam();
  CustomerMachine machine;
  const RecordedRun run = repairRecording(machine, c.faultBeforeCommit, c.faultAfterCommit);
  // Makes sure the fault really struck; a run that succeeded would make the checks below
  // meaningless.
  ASSERT_NE(run.failure, "");
  expectOrderly(run.reports);
  const Progress& last = run.reports.back().progress;
  EXPECT_EQ(last.step, c.lastStep) << progressStepName(last.step);
  EXPECT_EQ(last.done == last.total, c.lastStepComplete);
  EXPECT_LT(last.fraction, 1.0);
}

// The fault before the commit strikes once the recheck has reached its total, the one after it
// while the result's verification is still short of its total. The labels become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressOfAFailedRun,
    testing::Values(FailedRun{"fault_before_commit", true, false, ProgressStep::rechecking, true},
                    FailedRun{"fault_after_commit", false, true, ProgressStep::verifyingResult, false}),
    [](const testing::TestParamInfo<FailedRun>& info) { return std::string(info.param.label); });

// 3,000 small files more in the data directory: every walk of it calls back thousands of
// times, yet the reports stay within ten a second beyond each step's first and last.
TEST(Progress, ManySmallFilesAreThrottled) {
  CustomerMachine machine;
  for (int folder = 0; folder < 30; ++folder)
    for (int file = 0; file < 100; ++file)
      writeFile(machine.data + "/many/f" + std::to_string(folder) + "/item-" + std::to_string(file), "x");
  const RecordedRun run = repairRecording(machine);
  ASSERT_EQ(run.failure, "");
  expectOrderly(run.reports);

  const auto steps = bySteps(run.reports);
  const double seconds = std::chrono::duration<double>(run.elapsed).count();
  // Two reports for each step, its first and last, plus ten for each second, plus one for
  // rounding. With 13 steps in 2.5 s that is 26 + 25 + 1 = 52.
  const auto bound = static_cast<std::size_t>(2 * steps.size() + 10 * seconds + 1);
  EXPECT_LE(run.reports.size(), bound) << run.reports.size() << " reports in " << seconds << " s";
  // What the walks had to tell, for comparison: the first walk alone passed 3,000 entries.
  EXPECT_GT(steps.front().second.back().done, 3000);
}

// ---- The reporter on its own ---------------------------------------------------------------

std::array<double, progressStepCount> evenWeights() {
  // The array starts uninitialised, so fill has to set every element. With equal weights the share
  // done at a step's end depends only on the step's position.
  std::array<double, progressStepCount> weights;
  weights.fill(1);
  return weights;
}

TEST(ProgressReporter, ReportsBetweenFirstAndLastAtMostEveryTenthOfASecond) {
  std::vector<Report> reports;
  ProgressReporter reporter([&](const Progress& p) { reports.push_back({p, {}, Clock::now()}); }, evenWeights());
  // Taken before begin, so the measured time covers every report and the bound computed from it is
  // never too tight.
  const Clock::time_point start = Clock::now();
  // 2^40 is far more than the loop can count to in 350 ms, so a report with the full total can
  // only come from finish.
  reporter.begin(ProgressStep::verifyingPackage, ProgressUnit::bytes, int64_t{1} << 40);
  int64_t done = 0;
  while (Clock::now() - start < std::chrono::milliseconds(350)) reporter.advance(++done);
  reporter.advance(done - 5);  // never backwards
  reporter.finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // The first, the last and at least one between them; 350 ms leaves room for more than one
  // interval of a tenth of a second.
  ASSERT_GE(reports.size(), 3u) << "the calls after the first tenth of a second were all dropped";
  // At 0.35 s the bound is 2 + 3.5, cut to 5 reports.
  EXPECT_LE(reports.size(), static_cast<std::size_t>(2 + 10 * seconds));
  EXPECT_GT(done, 1000) << "the loop gave the throttle something to drop";
  expectOrderly(reports);
  EXPECT_EQ(reports.back().progress.done, int64_t{1} << 40);
  const std::size_t step = static_cast<std::size_t>(ProgressStep::verifyingPackage);
  // The earlier steps were never begun here, yet they count as done: the share follows from the
  // step's place in the order, not from which steps ran. The + 1 is there because the enumerators
  // count from 0.
  EXPECT_DOUBLE_EQ(reports.back().progress.fraction, (step + 1.0) / progressStepCount);
}

TEST(ProgressReporter, WeightsDecideEachStepsShareAndTheLastEndIsExactlyOne) {
  std::vector<Progress> reports;
  // The braces set every other weight to 0, so the three given below make up the whole: 1 + 2 +
  // 0.1 = 3.1.
  std::array<double, progressStepCount> weights{};
  weights[static_cast<std::size_t>(ProgressStep::readingTrees)] = 1;
  weights[static_cast<std::size_t>(ProgressStep::downloading)] = 2;
  weights[static_cast<std::size_t>(ProgressStep::recording)] = 0.1;
  ProgressReporter reporter([&](const Progress& p) { reports.push_back(p); }, weights);

  reporter.beginTrees(ProgressStep::readingTrees, std::nullopt);
  reporter.finish();
  reporter.begin(ProgressStep::downloading, ProgressUnit::bytes, 100);
  reporter.finish();
  reporter.begin(ProgressStep::recording, ProgressUnit::steps);
  reporter.finish();
  // Each begin and each finish reports even when they follow at once, so the throttle drops none
  // of them. The odd positions are the ends of the steps.
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_DOUBLE_EQ(reports[1].fraction, 1 / 3.1);
  // At the download's end 1 + 2 of 3.1 are done, about 0.968; the last step brings the rest.
  EXPECT_DOUBLE_EQ(reports[3].fraction, 3 / 3.1);
  EXPECT_EQ(reports[5].fraction, 1.0);
  EXPECT_EQ(reports[1].total, 0) << "a walk over nothing learnt a total of nothing";
}

TEST(ProgressReporter, DownloadWeighsThePackageAtTheAssumedLine) {
  const Package small{"a", std::string(64, '0'), 2'000'000};
  const Package large{"b", std::string(64, '0'), 200'000'000};
  const auto download = static_cast<std::size_t>(ProgressStep::downloading);
  // A hundred times the bytes must weigh exactly a hundred times as much, so the weight is
  // proportional to the size with no fixed part added.
  EXPECT_DOUBLE_EQ(progressWeights(large, true)[download], 100 * progressWeights(small, true)[download]);
  // Without a download the step has no share, so the other steps divide the whole run among
  // themselves.
  EXPECT_EQ(progressWeights(large, false)[download], 0);
  EXPECT_GT(progressWeights(small, true)[download], 0);
}

TEST(ProgressReporter, DownloadRateIsAveragedOverWhatHasPassed) {
  std::vector<Progress> reports;
  ProgressReporter reporter([&](const Progress& p) { reports.push_back(p); }, evenWeights());
  const Clock::time_point start = Clock::now();
  reporter.begin(ProgressStep::downloading, ProgressUnit::bytes, 10'000'000);
  EXPECT_EQ(reports.back().bytesPerSecond, 0) << "no rate before any time has passed";
  // Longer than the throttle's tenth of a second, so the single advance below is reported and not
  // dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  reporter.advance(600'000);
  // Measured from before begin until after advance, so it is at least as long as the time the
  // reporter used and gives the lowest possible rate. The sleep lasts at least 0.6 s, which caps
  // the rate at 1,000,000 bytes a second.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GT(reports.back().bytesPerSecond, 0);
  EXPECT_LE(reports.back().bytesPerSecond, 600'000 / 0.6);
  EXPECT_GE(reports.back().bytesPerSecond, 600'000 / seconds);
}

// ---- The operator's line -------------------------------------------------------------------

struct LineCase {
  const char* label;
  Progress progress;
  std::string line;
};
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

// Sizes go up in steps of 1000 with one decimal, while plain bytes stay whole. The unit is chosen
// after rounding: 999,960 bytes would read as 1000.0 KB and so become 1.0 MB.
class ProgressLine : public testing::TestWithParam<LineCase> {};

TEST_P(ProgressLine, ReadsAsTheOperatorSeesIt) { EXPECT_EQ(progressLine(GetParam().progress), GetParam().line); }

// The fraction is filler, since the line shows no percentage. A rate of 0 means none is known, and
// the line then leaves out both speed and time left.
Progress downloadAt(int64_t done, int64_t total, double rate) {
  return {.step = ProgressStep::downloading, .unit = ProgressUnit::bytes, .done = done, .total = total,
          .fraction = 0.5, .bytesPerSecond = rate};
}
Progress filesAt(ProgressStep step, int64_t done, int64_t total) {
  return {.step = step, .unit = ProgressUnit::files, .done = done, .total = total, .fraction = 0.2};
}

// Time left is rounded up. For "download", 74,300,000 bytes at 2,100,000 a second are 35.4 s,
// shown as 36; for "download_hours_left", 999,000,000 at 100,000 are 9,990 s or 166.5 minutes,
// shown as 2 hours 47. A copy shows only the size of its tree, and a walk with an unknown total
// only its count.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressLine,
    testing::Values(
        LineCase{"download", downloadAt(38'200'000, 112'500'000, 2'100'000),
                 "正在下载：38.2 MB / 112.5 MB，2.1 MB/秒，约 36 秒"},
        LineCase{"download_without_rate", downloadAt(0, 112'500'000, 0), "正在下载：0 B / 112.5 MB"},
        LineCase{"download_minutes_left", downloadAt(999, 6'274, 2), "正在下载：999 B / 6.3 KB，2 B/秒，约 44 分钟"},
        LineCase{"download_hours_left", downloadAt(1'000'000, 1'000'000'000, 100'000),
                 "正在下载：1.0 MB / 1.0 GB，100.0 KB/秒，约 2 小时 47 分钟"},
        LineCase{"download_done", downloadAt(6'274, 6'274, 5'000), "正在下载：6.3 KB / 6.3 KB，5.0 KB/秒"},
        LineCase{"unit_boundary", downloadAt(999'960, 1'000'000'000'000, 0), "正在下载：1.0 MB / 1.0 TB"},
        LineCase{"copies_verified", filesAt(ProgressStep::verifyingDataCopy, 12'034, 20'000),
                 "正在校验数据备份：12,034 / 20,000 个文件"},
        LineCase{"first_walk", filesAt(ProgressStep::readingTrees, 1'234'567, -1), "正在检查本机数据和应用：1,234,567 个文件"},
        LineCase{"copy", Progress{.step = ProgressStep::copyingData, .unit = ProgressUnit::bytes, .done = 0,
                                  .total = 1'073'741'824, .fraction = 0.1},
                 "正在备份本机数据（1.1 GB）……"},
        LineCase{"whole_run_done", Progress{.step = ProgressStep::recording, .unit = ProgressUnit::steps, .done = 1,
                                            .total = 1, .fraction = 1},
                 "已完成"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.label); });

TEST(ProgressLine, NeverPromisesADownloadPastItsDeadline) {
  // 5,275 bytes left at 2 B/s: about 44 minutes.
  const Progress slow = downloadAt(999, 6'274, 2);
  const std::string tooSlow = "正在下载：999 B / 6.3 KB，2 B/秒，网速太慢，限时内无法完成";
  EXPECT_EQ(progressLine(slow, 11 * 60), tooSlow);
  // 5,275 / 2 is 2,637.5 s, so 2,637 s fall short and 2,638 are enough. The limit is compared with
  // the seconds and not with the 44 minutes shown, which would be 2,640.
  EXPECT_EQ(progressLine(slow, 2637), tooSlow);
  EXPECT_EQ(progressLine(slow, 2638), "正在下载：999 B / 6.3 KB，2 B/秒，约 44 分钟");
  // Zero is a real limit with no time left, not a way of saying there is none.
  EXPECT_EQ(progressLine(slow, 0), tooSlow);
  // Without a rate there is no estimate to cap; a finished download has none either.
  EXPECT_EQ(progressLine(downloadAt(0, 6'274, 0), 1), "正在下载：0 B / 6.3 KB");
  EXPECT_EQ(progressLine(downloadAt(6'274, 6'274, 5'000), 0), "正在下载：6.3 KB / 6.3 KB，5.0 KB/秒");
}

TEST(ProgressLine, WindowLineNamesTheStageOfTheStatusTextAbove) {
  const std::vector<std::pair<Progress, std::string>> rows = {
      {filesAt(ProgressStep::readingTrees, 12, -1), "备份 · 正在检查本机数据和应用：12 个文件"},
      {filesAt(ProgressStep::verifyingApplicationCopy, 1, 2), "备份 · 正在校验应用备份：1 / 2 个文件"},
      {downloadAt(0, 6'274, 0), "下载并校验 · 正在下载：0 B / 6.3 KB"},
      {Progress{.step = ProgressStep::extracting, .fraction = 0.6}, "下载并校验 · 正在解压更新包……"},
      {Progress{.step = ProgressStep::verifyingBundle, .fraction = 0.7}, "下载并校验 · 正在检查新版应用的签名和芯片类型……"},
      {filesAt(ProgressStep::rechecking, 3, 4), "完成升级 · 正在确认应用和数据未变：3 / 4 个文件"},
      {Progress{.step = ProgressStep::recording, .fraction = 0.99}, "完成升级 · 正在写入修复记录……"},
      {Progress{.step = ProgressStep::recording, .done = 1, .total = 1, .fraction = 1}, "已完成"},
  };
  for (const auto& [progress, line] : rows) EXPECT_EQ(stagedProgressLine(progress), line) << line;
  // The second argument is the same limit in seconds that progressLine takes, and it works behind
  // the stage name too.
  EXPECT_EQ(stagedProgressLine(downloadAt(999, 6'274, 2), 60), "下载并校验 · 正在下载：999 B / 6.3 KB，2 B/秒，网速太慢，限时内无法完成");
}

// Each step's words as the operator reads them: its line while it runs, led by its stage in
// the window, and the line once a run has stopped in it.
TEST(ProgressLine, EveryStepHasItsWords) {
  struct Row {
    Progress progress;
    std::string stage;
    std::string line;
    std::string stopped;
  };
  const auto bytesAt = [](ProgressStep step, int64_t total) {
    return Progress{.step = step, .unit = ProgressUnit::bytes, .done = 0, .total = total, .fraction = 0.3};
  };
  // `done` stays at 0, so the row for the recording step gets its running words and not the line
  // for a finished run.
  const auto partOf = [](ProgressStep step, int64_t total) {
    return Progress{.step = step, .unit = ProgressUnit::steps, .done = 0, .total = total, .fraction = 0.4};
  };
  const std::vector<Row> rows = {
      {filesAt(ProgressStep::readingTrees, 12, -1), "备份", "正在检查本机数据和应用：12 个文件",
       "已停止：检查本机数据和应用时出错"},
      {partOf(ProgressStep::measuring, 1), "备份", "正在计算备份所需空间……", "已停止：计算备份所需空间时出错"},
      {bytesAt(ProgressStep::copyingData, 1'073'741'824), "备份", "正在备份本机数据（1.1 GB）……",
       "已停止：备份本机数据时出错"},
      {filesAt(ProgressStep::verifyingDataCopy, 3, 4), "备份", "正在校验数据备份：3 / 4 个文件",
       "已停止：校验数据备份时出错"},
      {bytesAt(ProgressStep::copyingApplication, 314'572'800), "备份", "正在备份旧版应用（314.6 MB）……",
       "已停止：备份旧版应用时出错"},
      {filesAt(ProgressStep::verifyingApplicationCopy, 1, 2), "备份", "正在校验应用备份：1 / 2 个文件",
       "已停止：校验应用备份时出错"},
      {downloadAt(0, 6'274, 0), "下载并校验", "正在下载：0 B / 6.3 KB", "已停止：下载更新包时出错"},
      {bytesAt(ProgressStep::verifyingPackage, 6'274), "下载并校验", "正在校验更新包（6.3 KB）……",
       "已停止：校验更新包时出错"},
      {partOf(ProgressStep::extracting, 2), "下载并校验", "正在解压更新包……", "已停止：解压更新包时出错"},
      {partOf(ProgressStep::verifyingBundle, 1), "下载并校验", "正在检查新版应用的签名和芯片类型……",
       "已停止：检查新版应用时出错"},
      {filesAt(ProgressStep::rechecking, 0, 0), "完成升级", "正在确认应用和数据未变：0 / 0 个文件",
       "已停止：确认应用和数据未变时出错"},
      {partOf(ProgressStep::committing, 1), "完成升级", "正在写入磁盘并替换应用……", "已停止：替换应用时出错"},
      {filesAt(ProgressStep::verifyingResult, 5, 6), "完成升级", "正在校验新版应用和数据：5 / 6 个文件",
       "已停止：校验新版应用和数据时出错"},
      {partOf(ProgressStep::recording, 1), "完成升级", "正在写入修复记录……", "已停止：写入修复记录时出错"},
  };
  std::set<ProgressStep> covered;
  for (const Row& row : rows) {
    const ProgressStep step = row.progress.step;
    covered.insert(step);
    EXPECT_EQ(progressLine(row.progress), row.line) << progressStepName(step);
    // The window's line is the plain line with the stage in front, so the two can't drift apart in
    // wording.
    EXPECT_EQ(stagedProgressLine(row.progress), row.stage + " · " + row.line) << progressStepName(step);
    EXPECT_EQ(stoppedProgressLine(step), row.stopped) << progressStepName(step);
  }
  // A step added to the enum without a row above fails here.
  EXPECT_EQ(covered.size(), progressStepCount);
}

TEST(ProgressLine, StoppedLineNamesTheStepUnderWay) {
  EXPECT_EQ(stoppedProgressLine(ProgressStep::downloading), "已停止：下载更新包时出错");
  EXPECT_EQ(stoppedProgressLine(ProgressStep::measuring), "已停止：计算备份所需空间时出错");
  EXPECT_EQ(stoppedProgressLine(ProgressStep::committing), "已停止：替换应用时出错");
  // No step at all means the run stopped before its first report, while the chosen application was
  // still being checked.
  EXPECT_EQ(stoppedProgressLine(std::nullopt), "已停止：检查所选应用时出错");
  // Every step has its own words.
  std::set<std::string> lines;
  // The cast needs enumerators that run from 0 without gaps. The set drops duplicates, so its size
  // reaches the count only if no two steps share a line.
  for (std::size_t k = 0; k < progressStepCount; ++k) lines.insert(stoppedProgressLine(static_cast<ProgressStep>(k)));
  EXPECT_EQ(lines.size(), progressStepCount);
}

// ---- Through the driver, with a download -----------------------------------------------------

struct ProgressLineOfDriver {
  // One progress line taken apart. `total` stays text and is compared as text; only `done` becomes
  // a number.
  std::string step;
  int64_t done = 0;
  std::string total;
  std::string line;
};

// The driver's "progress: " lines, and the position of each among all lines.
std::vector<std::pair<std::size_t, ProgressLineOfDriver>> progressLines(const std::string& output) {
  std::vector<std::pair<std::size_t, ProgressLineOfDriver>> found;
  std::istringstream lines(output);
  // Counts every line, including those skipped below, so that positions can be compared with those
  // from lineNumberOf.
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line); ++number) {
    if (!line.starts_with("progress: ")) continue;
    // 10 is the length of "progress: ".
    std::istringstream fields(line.substr(10));
    ProgressLineOfDriver parsed;
    std::string count, unit, percent;
    fields >> parsed.step >> count >> unit >> percent;
    // The operator's line contains spaces, so it is read to the end of the line; std::ws first
    // drops the blank after the percentage.
    std::getline(fields >> std::ws, parsed.line);
    // From "0/6274", `done` is 0 and `total` is "6274". std::stoll throws if the part before the
    // slash is not a number, which fails the test.
    parsed.done = std::stoll(count.substr(0, count.find('/')));
    parsed.total = count.substr(count.find('/') + 1);
    found.emplace_back(number, parsed);
  }
  return found;
}

// Position of the first line equal to `wanted` as a whole, or npos when there is none.
std::size_t lineNumberOf(const std::string& output, const std::string& wanted) {
  std::istringstream lines(output);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line); ++number)
    if (line == wanted) return number;
  return std::string::npos;
}

TEST(Progress, DriverPrintsTheDownloadAgainstThePackagesSizeBetweenTheStatusLines) {
  TestAuthority authority;
  // The certificate is issued for the address the server is reached at, and the driver is given
  // the issuing authority through --ca-file; the TLS connection needs both.
  const auto certificate = authority.issue("127.0.0.1");
  PackageServerOptions options;
  options.root = buildPath("sample/packages");
  options.certificate = certificate.certificate;
  options.key = certificate.key;
  PackageServer server(options);
  CustomerMachine machine;

  const DriverRun run = machine.repair({"--package", "intel", "--public-base", server.publicBase(), "--ca-file",
                                        authority.certificateFile(), "--progress"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.statuses, successStatuses());

  const auto lines = progressLines(run.output);
  std::vector<std::pair<std::size_t, ProgressLineOfDriver>> download;
  for (const auto& entry : lines)
    if (entry.second.step == "downloading") download.push_back(entry);
  // The step's first and last reports come however fast the download is, so two are certain even
  // when the throttle drops everything between them.
  ASSERT_GE(download.size(), 2u) << run.output;
  const std::string bytes = std::to_string(Package::intel().bytes);
  EXPECT_EQ(download.front().second.done, 0);
  EXPECT_EQ(download.front().second.total, bytes);
  EXPECT_EQ(download.back().second.done, Package::intel().bytes);
  EXPECT_TRUE(download.back().second.line.starts_with("正在下载：")) << download.back().second.line;
  // Between the status that announces the download and the one that announces the commit.
  EXPECT_GT(download.front().first, lineNumberOf(run.output, "status: " + successStatuses()[1]));
  EXPECT_LT(download.back().first, lineNumberOf(run.output, "status: " + successStatuses()[2]));
  EXPECT_EQ(lines.back().second.line, "已完成");
  // The finished line is printed before the last status, so the progress is complete by the time
  // success is announced.
  EXPECT_LT(lines.back().first, lineNumberOf(run.output, "status: " + successStatuses()[3]));
}

}  // namespace
}  // namespace corvane::test
