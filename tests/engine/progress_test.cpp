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
#include "platform/lock_file.h"
#include "tests/engine/customer_machine.h"
#include "tests/server/package_server.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Report {
  Progress progress;
  std::thread::id thread;
  Clock::time_point at;
  std::size_t statusesBefore = 0;  // how many status texts the run had sent by then
};

// What one in-process run reported.
struct RecordedRun {
  std::vector<Report> reports;
  std::vector<std::string> statuses;
  std::string failure;  // operator text, empty on success
  Clock::duration elapsed{};
};

RecordedRun repairRecording(const CustomerMachine& machine, bool faultBeforeCommit = false,
                            bool faultAfterCommit = false) {
  RecordedRun run;
  const Repair job{
      .application = machine.application,
      .data = machine.data,
      .backupRoot = machine.backupRoot,
      .package = Package::intel(),
      .status = [&](const std::string& text) { run.statuses.push_back(text); },
      .progress = [&](const Progress& progress) {
        run.reports.push_back({progress, std::this_thread::get_id(), Clock::now(), run.statuses.size()});
      },
  };
  const Clock::time_point start = Clock::now();
  try {
    job.perform(buildPath("sample/packages/" + Package::intel().name), faultBeforeCommit, faultAfterCommit,
                EngineOptions(Tools::installed()));
  } catch (...) {
    run.failure = operatorText(std::current_exception());
  }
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
  const TreeSize data = sizeOnDisk(machine.data);
  const TreeSize application = sizeOnDisk(machine.application);
  const RecordedRun run = repairRecording(machine);
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.statuses, successStatuses()) << "the status texts are not changed by progress";
  expectOrderly(run.reports);
  for (const Report& report : run.reports) EXPECT_EQ(report.thread, std::this_thread::get_id());

  // A local archive: no download.
  std::map<ProgressStep, Progress> last;
  for (const auto& [step, list] : bySteps(run.reports)) last[step] = list.back();
  struct Count {
    ProgressStep step;
    ProgressUnit unit;
    int64_t total;
  };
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
  ASSERT_EQ(last.size(), counts.size());
  for (const auto& [step, unit, total] : counts) {
    EXPECT_EQ(last[step].unit, unit) << progressStepName(step);
    EXPECT_EQ(last[step].total, total) << progressStepName(step);
    EXPECT_EQ(last[step].done, total) << progressStepName(step);
  }
  // The first walk does not know its total until it has ended.
  EXPECT_EQ(run.reports.front().progress.step, ProgressStep::readingTrees);
  EXPECT_EQ(run.reports.front().progress.total, -1);

  const Progress& final = run.reports.back().progress;
  EXPECT_EQ(final.step, ProgressStep::recording);
  EXPECT_EQ(final.fraction, 1.0);
  EXPECT_EQ(progressLine(final), "已完成");

  // The window's line leads with the stage that the status text over it names: before the first
  // status text the introduction is still up and the backup is being prepared; the re-check
  // runs under "下载并校验", which its "校验通过" answers.
  const std::vector<std::string> stageUnder = {"准备备份", "备份", "下载并校验", "完成升级"};
  for (const Report& report : run.reports) {
    if (report.progress.fraction >= 1) continue;
    ASSERT_LT(report.statusesBefore, stageUnder.size());
    const std::string line = stagedProgressLine(report.progress);
    EXPECT_TRUE(line.starts_with(stageUnder[report.statusesBefore] + " · "))
        << line << " under " << (report.statusesBefore ? run.statuses[report.statusesBefore - 1] : "the introduction");
  }
}

// A run that preflight refuses reports nothing: the window's line, which has had no report of
// it, says that the repair did not start, and why.
TEST(Progress, ARefusedRunReportsNothing) {
  CustomerMachine machine;
  fs::create_directories(machine.backupRoot);
  platform::LockFile holder;
  ASSERT_TRUE(holder.open(machine.backupRoot + "/repair.lock"));
  ASSERT_TRUE(holder.tryLockExclusive());
  const RecordedRun run = repairRecording(machine);
  EXPECT_EQ(run.failure, "另一个修复工具正在运行。");
  EXPECT_TRUE(run.reports.empty()) << progressStepName(run.reports.front().progress.step);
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

// The reporter's clock, moved on by the test.
struct TestClock {
  Clock::time_point now{};
  void pass(double seconds) {
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  std::function<Clock::time_point()> reader() {
    return [this] { return now; };
  }
};

// The sample machine's work: trees of 2.3 KB in 47 entries and 23.2 KB in 27, an archive of
// 6.3 KB, downloaded.
const RunSizes sampleRun{.data = TreeSize{47, 2'264}, .application = TreeSize{27, 23'177}, .packageBytes = 6'288};

// The steps of a run that downloads, in order, each begun as the engine begins it.
void beginStep(ProgressReporter& reporter, ProgressStep step, const RunSizes& sizes) {
  switch (step) {
    case ProgressStep::readingTrees: return reporter.beginTrees(step, std::nullopt);
    case ProgressStep::verifyingDataCopy: return reporter.beginTrees(step, sizes.data);
    case ProgressStep::verifyingApplicationCopy: return reporter.beginTrees(step, sizes.application);
    case ProgressStep::verifyingResult: return reporter.beginTrees(step, sizes.data);
    case ProgressStep::rechecking:
      return reporter.beginTrees(step, TreeSize{sizes.data->entries + sizes.application->entries,
                                                sizes.data->bytes + sizes.application->bytes});
    case ProgressStep::copyingData: return reporter.begin(step, ProgressUnit::bytes, sizes.data->bytes);
    case ProgressStep::copyingApplication: return reporter.begin(step, ProgressUnit::bytes, sizes.application->bytes);
    case ProgressStep::downloading:
    case ProgressStep::verifyingPackage: return reporter.begin(step, ProgressUnit::bytes, sizes.packageBytes);
    default: return reporter.begin(step, ProgressUnit::steps);
  }
}

TEST(ProgressReporter, ReportsBetweenFirstAndLastAtMostEveryTenthOfASecond) {
  TestClock clock;
  std::vector<Report> reports;
  ProgressReporter reporter([&](const Progress& p) { reports.push_back({p, {}, clock.now}); }, sampleRun,
                            clock.reader());
  reporter.begin(ProgressStep::verifyingPackage, ProgressUnit::bytes, int64_t{1} << 40);
  // A call every millisecond for one second: one report in every hundred.
  for (int64_t done = 1; done <= 1000; ++done) {
    clock.pass(0.001);
    reporter.advance(done);
  }
  reporter.advance(990);  // never backwards
  reporter.finish();

  ASSERT_EQ(reports.size(), 12u);
  for (std::size_t k = 1; k + 1 < reports.size(); ++k) EXPECT_EQ(reports[k].progress.done, 100 * int64_t(k));
  expectOrderly(reports);
  EXPECT_EQ(reports.back().progress.done, int64_t{1} << 40);
}

// Each step's weight is its cost on this run: on the reference run's sizes its cost there,
// on next to nothing what its tools cost to start; the download by its bytes at the rate seen.
TEST(ProgressReporter, StepsWeighWhatTheyCostOnThisRun) {
  const RunSizes reference{.data = TreeSize{20'000, int64_t{1} << 30}, .application = TreeSize{3'250, 300 << 20},
                           .packageBytes = 300 << 20};
  const auto weightOf = [](const RunSizes& sizes, ProgressStep step, double rate = 0) {
    return progressWeights(sizes, rate)[static_cast<std::size_t>(step)];
  };
  EXPECT_NEAR(weightOf(reference, ProgressStep::readingTrees), 0.14, 1e-9);
  EXPECT_NEAR(weightOf(reference, ProgressStep::verifyingPackage), 0.62, 1e-9);
  EXPECT_NEAR(weightOf(reference, ProgressStep::copyingData), 0.28, 1e-9);
  // Trees not yet measured weigh as the reference machine's.
  EXPECT_EQ(weightOf(RunSizes{.packageBytes = 300 << 20}, ProgressStep::rechecking),
            weightOf(reference, ProgressStep::rechecking));
  // Ten times the data: its copy and its proofs cost about ten times as much, the application's not at all.
  RunSizes moreData = reference;
  moreData.data = TreeSize{200'000, int64_t{10} << 30};
  EXPECT_NEAR(weightOf(moreData, ProgressStep::verifyingDataCopy), 10 * 0.18, 0.01);
  EXPECT_EQ(weightOf(moreData, ProgressStep::verifyingApplicationCopy),
            weightOf(reference, ProgressStep::verifyingApplicationCopy));
  // The sample machine's tiny trees still cost their tools' start.
  EXPECT_GT(weightOf(sampleRun, ProgressStep::copyingData), 0.001);
  EXPECT_LT(weightOf(sampleRun, ProgressStep::copyingData), 0.01);
  // The download: its bytes at the rate seen, at an assumed 2 MB/s before one is, none when it is given.
  EXPECT_DOUBLE_EQ(weightOf(sampleRun, ProgressStep::downloading, 150), 6'288 / 150.0);
  EXPECT_DOUBLE_EQ(weightOf(sampleRun, ProgressStep::downloading), 6'288 / 2e6);
  RunSizes given = sampleRun;
  given.downloads = false;
  EXPECT_EQ(weightOf(given, ProgressStep::downloading, 150), 0);
}

// With fixed estimates every step ends where the weights before it and its own put it; the
// run's last report is exactly 1.
TEST(ProgressReporter, EachStepEndsAtItsShareOfTheRunAndTheLastAtExactlyOne) {
  std::vector<Progress> reports;
  RunSizes given = sampleRun;
  given.downloads = false;
  ProgressReporter reporter([&](const Progress& p) { reports.push_back(p); }, given);
  const auto weights = progressWeights(given);
  double total = 0;
  for (double weight : weights) total += weight;
  double reached = 0;
  for (std::size_t k = 0; k < progressStepCount; ++k) {
    const auto step = static_cast<ProgressStep>(k);
    if (step == ProgressStep::downloading) continue;
    beginStep(reporter, step, given);
    reporter.finish();
    reached += weights[k];
    if (k + 1 < progressStepCount) {
      EXPECT_NEAR(reports.back().fraction, reached / total, 1e-12) << progressStepName(step);
    }
  }
  EXPECT_EQ(reports.back().fraction, 1.0);
  EXPECT_EQ(reports.front().total, -1) << "the first walk does not know its total";
  EXPECT_EQ(reports[1].total, 0) << "a walk over nothing learnt a total of nothing";
}

// Runs the sample machine's steps up to its download on `reporter`.
void upToTheDownload(ProgressReporter& reporter) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(ProgressStep::downloading); ++k) {
    beginStep(reporter, static_cast<ProgressStep>(k), sampleRun);
    if (k == 0) reporter.treesMeasured(*sampleRun.data, *sampleRun.application);
    reporter.finish();
  }
  beginStep(reporter, ProgressStep::downloading, sampleRun);
}

// The sample package over a line of 150 B/s: once the rate is seen, the download is nearly the
// whole run that remains, and the bar crosses it with the bytes instead of standing still.
TEST(ProgressReporter, ASlowDownloadMovesTheBarWithItsBytes) {
  TestClock clock;
  std::vector<Progress> reports;
  ProgressReporter reporter([&](const Progress& p) { reports.push_back(p); }, sampleRun, clock.reader());
  upToTheDownload(reporter);
  const double start = reports.back().fraction;
  EXPECT_LT(start, 0.5);
  int64_t done = 0;
  std::map<int64_t, double> at;  // bytes received: the fraction reported
  while (done < sampleRun.packageBytes) {
    clock.pass(1);
    done = std::min<int64_t>(done + 150, sampleRun.packageBytes);
    reporter.advance(done);
    at[done] = reports.back().fraction;
  }
  const double half = at.lower_bound(sampleRun.packageBytes / 2)->second;
  const double end = reports.back().fraction;
  EXPECT_GT(half - start, 0.45 * (end - start)) << start << " " << half << " " << end;
  EXPECT_GT(end, 0.95);
  EXPECT_LT(end, 1.0);
  reporter.finish();
  EXPECT_GE(reports.back().fraction, end);
}

TEST(ProgressReporter, DownloadRateIsAveragedOverWhatHasPassed) {
  TestClock clock;
  std::vector<Progress> reports;
  ProgressReporter reporter([&](const Progress& p) { reports.push_back(p); }, sampleRun, clock.reader());
  reporter.begin(ProgressStep::downloading, ProgressUnit::bytes, 10'000'000);
  EXPECT_EQ(reports.back().bytesPerSecond, 0) << "no rate before any time has passed";
  clock.pass(0.4);
  reporter.advance(400'000);
  EXPECT_EQ(reports.back().bytesPerSecond, 0) << "no rate within the first half second";
  clock.pass(0.2);
  reporter.advance(600'000);
  EXPECT_DOUBLE_EQ(reports.back().bytesPerSecond, 1e6);
  // Over the last five seconds only: 200 KB/s for six seconds more.
  for (int second = 1; second <= 6; ++second) {
    clock.pass(1);
    reporter.advance(600'000 + second * 200'000);
  }
  EXPECT_NEAR(reports.back().bytesPerSecond, 200'000, 1);
}

// Nothing arrives after 600 KB: each second the same count comes again, the rate falls to
// nothing within its window, and from the fifth silent second the line counts the silence in
// its place. Bytes that come again end it.
TEST(ProgressReporter, ASilentDownloadAgesAndSaysSo) {
  TestClock clock;
  std::vector<Progress> reports;
  ProgressReporter reporter([&](const Progress& p) { reports.push_back(p); }, sampleRun, clock.reader());
  reporter.begin(ProgressStep::downloading, ProgressUnit::bytes, 10'000'000);
  clock.pass(1);
  reporter.advance(600'000);
  std::vector<double> rates;
  std::vector<std::string> lines;
  for (int second = 1; second <= 20; ++second) {
    clock.pass(1);
    reporter.advance(600'000);
    EXPECT_DOUBLE_EQ(reports.back().silentSeconds, second);
    rates.push_back(reports.back().bytesPerSecond);
    lines.push_back(progressLine(reports.back()));
  }
  ASSERT_EQ(reports.size(), 22u) << "each second of silence is reported";
  for (std::size_t k = 1; k < 4; ++k) EXPECT_LT(rates[k], rates[k - 1]) << k;
  EXPECT_EQ(rates[5], 0);
  EXPECT_TRUE(lines[3].starts_with("正在下载：600.0 KB / 10.0 MB，") && lines[3].find("/秒，约 ") != std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[4], "正在下载：600.0 KB / 10.0 MB，服务器暂无响应（已 5 秒）");
  EXPECT_EQ(lines[19], "正在下载：600.0 KB / 10.0 MB，服务器暂无响应（已 20 秒）");
  EXPECT_EQ(reports.back().done, 600'000);

  clock.pass(1);
  reporter.advance(700'000);
  EXPECT_EQ(reports.back().silentSeconds, 0);
  EXPECT_GT(reports.back().bytesPerSecond, 0);

  // A server silent from the start: the silence counts from the download's beginning.
  reporter.begin(ProgressStep::downloading, ProgressUnit::bytes, 6'288);
  for (int second = 1; second <= 7; ++second) {
    clock.pass(1);
    reporter.advance(0);
  }
  EXPECT_EQ(progressLine(reports.back()), "正在下载：0 B / 6.3 KB，服务器暂无响应（已 7 秒）");
  // Other steps take the same count again as nothing new.
  reporter.begin(ProgressStep::verifyingPackage, ProgressUnit::bytes, 6'288);
  const std::size_t count = reports.size();
  clock.pass(1);
  reporter.advance(0);
  EXPECT_EQ(reports.size(), count);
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

Progress downloadAt(int64_t done, int64_t total, double rate) {
  return {.step = ProgressStep::downloading, .unit = ProgressUnit::bytes, .done = done, .total = total,
          .fraction = 0.5, .bytesPerSecond = rate};
}
// The sample package, `done` bytes in at 149 B/s, then nothing for `seconds`.
Progress silentAt(int64_t done, double seconds) {
  Progress progress = downloadAt(done, 6'274, 149);
  progress.silentSeconds = seconds;
  return progress;
}
Progress filesAt(ProgressStep step, int64_t done, int64_t total) {
  return {.step = step, .unit = ProgressUnit::files, .done = done, .total = total, .fraction = 0.2};
}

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
        LineCase{"download_silent", silentAt(1'500, 20), "正在下载：1.5 KB / 6.3 KB，服务器暂无响应（已 20 秒）"},
        LineCase{"download_silent_minutes", silentAt(1'500, 125.7), "正在下载：1.5 KB / 6.3 KB，服务器暂无响应（已 2 分 5 秒）"},
        LineCase{"download_silent_to_the_idle_limit", silentAt(0, 600),
                 "正在下载：0 B / 6.3 KB，服务器暂无响应（已 10 分钟）"},
        LineCase{"download_not_yet_silent", silentAt(1'500, 4.9), "正在下载：1.5 KB / 6.3 KB，149 B/秒，约 33 秒"},
        LineCase{"download_whole_then_silent", Progress{.step = ProgressStep::downloading, .unit = ProgressUnit::bytes,
                                                        .done = 6'274, .total = 6'274, .fraction = 0.5,
                                                        .silentSeconds = 30},
                 "正在下载：6.3 KB / 6.3 KB"},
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
      {filesAt(ProgressStep::readingTrees, 12, -1), "准备备份 · 正在检查本机数据和应用：12 个文件"},
      {filesAt(ProgressStep::verifyingApplicationCopy, 1, 2), "备份 · 正在校验应用备份：1 / 2 个文件"},
      {downloadAt(0, 6'274, 0), "下载并校验 · 正在下载：0 B / 6.3 KB"},
      {Progress{.step = ProgressStep::extracting, .fraction = 0.6}, "下载并校验 · 正在解压更新包……"},
      {Progress{.step = ProgressStep::verifyingBundle, .fraction = 0.7}, "下载并校验 · 正在检查新版应用的签名和芯片类型……"},
      {filesAt(ProgressStep::rechecking, 3, 4), "下载并校验 · 正在确认应用和数据未变：3 / 4 个文件"},
      {Progress{.step = ProgressStep::recording, .fraction = 0.99}, "完成升级 · 正在写入修复记录……"},
      {Progress{.step = ProgressStep::recording, .done = 1, .total = 1, .fraction = 1}, "已完成"},
  };
  for (const auto& [progress, line] : rows) EXPECT_EQ(stagedProgressLine(progress), line) << line;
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
  const auto partOf = [](ProgressStep step, int64_t total) {
    return Progress{.step = step, .unit = ProgressUnit::steps, .done = 0, .total = total, .fraction = 0.4};
  };
  const std::vector<Row> rows = {
      {filesAt(ProgressStep::readingTrees, 12, -1), "准备备份", "正在检查本机数据和应用：12 个文件",
       "已停止：检查本机数据和应用时出错。"},
      {partOf(ProgressStep::measuring, 1), "准备备份", "正在计算备份所需空间……", "已停止：计算备份所需空间时出错。"},
      {bytesAt(ProgressStep::copyingData, 1'073'741'824), "备份", "正在备份本机数据（1.1 GB）……",
       "已停止：备份本机数据时出错。"},
      {filesAt(ProgressStep::verifyingDataCopy, 3, 4), "备份", "正在校验数据备份：3 / 4 个文件",
       "已停止：校验数据备份时出错。"},
      {bytesAt(ProgressStep::copyingApplication, 314'572'800), "备份", "正在备份旧版应用（314.6 MB）……",
       "已停止：备份旧版应用时出错。"},
      {filesAt(ProgressStep::verifyingApplicationCopy, 1, 2), "备份", "正在校验应用备份：1 / 2 个文件",
       "已停止：校验应用备份时出错。"},
      {downloadAt(0, 6'274, 0), "下载并校验", "正在下载：0 B / 6.3 KB", "已停止：下载更新包时出错。"},
      {bytesAt(ProgressStep::verifyingPackage, 6'274), "下载并校验", "正在校验更新包（6.3 KB）……",
       "已停止：校验更新包时出错。"},
      {partOf(ProgressStep::extracting, 2), "下载并校验", "正在解压更新包……", "已停止：解压更新包时出错。"},
      {partOf(ProgressStep::verifyingBundle, 1), "下载并校验", "正在检查新版应用的签名和芯片类型……",
       "已停止：检查新版应用时出错。"},
      {filesAt(ProgressStep::rechecking, 0, 0), "下载并校验", "正在确认应用和数据未变：0 / 0 个文件",
       "已停止：确认应用和数据未变时出错。"},
      {partOf(ProgressStep::committing, 1), "完成升级", "正在写入磁盘并替换应用……", "已停止：替换应用时出错。"},
      {filesAt(ProgressStep::verifyingResult, 5, 6), "完成升级", "正在校验新版应用和数据：5 / 6 个文件",
       "已停止：校验新版应用和数据时出错。"},
      {partOf(ProgressStep::recording, 1), "完成升级", "正在写入修复记录……", "已停止：写入修复记录时出错。"},
  };
  std::set<ProgressStep> covered;
  for (const Row& row : rows) {
    const ProgressStep step = row.progress.step;
    covered.insert(step);
    EXPECT_EQ(progressLine(row.progress), row.line) << progressStepName(step);
    EXPECT_EQ(stagedProgressLine(row.progress), row.stage + " · " + row.line) << progressStepName(step);
    EXPECT_EQ(stoppedProgressLine(step, "").lead, row.stopped) << progressStepName(step);
  }
  EXPECT_EQ(covered.size(), progressStepCount);
}

// Where the run stopped, then why, in the failure's own sentence; a run that ended before its
// first report did not start, which is no error in a step.
TEST(ProgressLine, StoppedLineNamesTheStepAndTheCause) {
  const struct {
    std::optional<ProgressStep> lastStep;
    std::string failure;
    std::string line;
  } rows[] = {
      {ProgressStep::downloading, "官网更新下载失败，请稍后重试。", "已停止：下载更新包时出错。官网更新下载失败，请稍后重试。"},
      {ProgressStep::rechecking, "备份后应用或数据发生变化，已停止，请退出Corvane后重新修复。",
       "已停止：确认应用和数据未变时出错。备份后应用或数据发生变化，已停止，请退出Corvane后重新修复。"},
      {ProgressStep::extracting, "操作失败：tar（2）", "已停止：解压更新包时出错。操作失败：tar（2）。"},
      {ProgressStep::committing, "", "已停止：替换应用时出错。"},
      {std::nullopt, "另一个修复工具正在运行。", "修复未开始：另一个修复工具正在运行。"},
      {std::nullopt, "此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。",
       "修复未开始：此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。"},
      {std::nullopt, "", "修复未开始。"},
  };
  for (const auto& row : rows) {
    const StoppedLine line = stoppedProgressLine(row.lastStep, row.failure);
    EXPECT_EQ(line.text(), row.line);
    EXPECT_EQ(line.lead + line.cause, line.text());
  }
  // Every step has its own words.
  std::set<std::string> leads;
  for (std::size_t k = 0; k < progressStepCount; ++k)
    leads.insert(stoppedProgressLine(static_cast<ProgressStep>(k), "x").lead);
  EXPECT_EQ(leads.size(), progressStepCount);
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
