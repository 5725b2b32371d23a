#include "engine/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// The shortest gap between two reports that are neither a step's first nor its last.
constexpr Clock::duration reportInterval = std::chrono::milliseconds(100);
// The download's rate is the average over this much of its recent past.
constexpr Clock::duration rateWindow = std::chrono::seconds(5);
// No rate is given before the download has run this long.
constexpr Clock::duration shortestRateSpan = std::chrono::milliseconds(500);

// What each step is, for the operator and for the bar. `line` is the operator's line while the
// step runs: for a step counting files, followed by the count; counting bytes, followed by its
// total and `lineEnd`; counting its parts, all of it. The download's line, `line` followed by
// its counts and rate, is downloadText's.
// `action` is what the stopped line says the run was doing; `stage`, the stage the step belongs
// to, in the words of the status text the window shows over it: "正在备份本机数据和旧版应用……"
// (and, before it, the introduction while the trees are read and measured for the backup),
// "备份完成，正在下载并校验官网 21.8.3……", "校验通过，正在完成升级……".
//
// `referenceSeconds` is the step's expected cost: the median of three runs of repair-driver
// --progress on the reference machine of bench/repair.sh (an application of 300 MiB in 3,000
// files, a data directory of 1 GiB in 20,000 files, a local archive of 300 MiB, all in the page
// cache; 15 cores, a shared virtual disk), each step timed from its first report to the next
// step's. Only the proportions matter: they decide how far the bar moves in each step. The
// staged bundle's flush, at the end of verifyingBundle, varied most with the disk's other work.
// verifyingPackage is the one step timed after a download instead: a given archive is proved
// beside the backup's copies, and its step then takes next to nothing.
struct StepRecord {
  ProgressStep step;
  const char* name;  // progressStepName
  ProgressUnit unit;
  const char* line;
  const char* lineEnd;
  const char* action;
  const char* stage;
  double referenceSeconds;
};

constexpr std::array<StepRecord, progressStepCount> steps = {{
    {ProgressStep::readingTrees, "reading-trees", ProgressUnit::files, "正在检查本机数据和应用：", "",
     "检查本机数据和应用", "备份", 0.14},  // both live trees hashed
    {ProgressStep::measuring, "measuring", ProgressUnit::steps, "正在计算备份所需空间……", "",
     "计算备份所需空间", "备份", 0.07},  // du of both trees
    {ProgressStep::copyingData, "copying-data", ProgressUnit::bytes, "正在备份本机数据（", "）……",
     "备份本机数据", "备份", 0.28},  // ditto of 1 GiB
    {ProgressStep::verifyingDataCopy, "verifying-data-copy", ProgressUnit::files, "正在校验数据备份：", "",
     "校验数据备份", "备份", 0.18},  // the copy hashed
    {ProgressStep::copyingApplication, "copying-application", ProgressUnit::bytes, "正在备份旧版应用（", "）……",
     "备份旧版应用", "备份", 0.07},  // ditto of 300 MiB
    {ProgressStep::verifyingApplicationCopy, "verifying-application-copy", ProgressUnit::files, "正在校验应用备份：",
     "", "校验应用备份", "备份", 0.08},  // the copy hashed
    {ProgressStep::downloading, "downloading", ProgressUnit::bytes, "正在下载：", "",
     "下载更新包", "下载并校验", 0.00},  // set from the package's size, see assumedLineBytesPerSecond
    {ProgressStep::verifyingPackage, "verifying-package", ProgressUnit::bytes, "正在校验更新包（", "）……",
     "校验更新包", "下载并校验", 0.62},  // SHA-256 of the 300 MiB archive, its stream inflated on the way
    {ProgressStep::extracting, "extracting", ProgressUnit::steps, "正在解压更新包……", "",
     "解压更新包", "下载并校验", 0.51},  // tar's listing and extraction of the inflated stream
    {ProgressStep::verifyingBundle, "verifying-bundle", ProgressUnit::steps, "正在检查新版应用的签名和芯片类型……", "",
     "检查新版应用", "下载并校验", 0.40},  // codesign and lipo on the staged bundle, the rest of its flush
    {ProgressStep::rechecking, "rechecking", ProgressUnit::files, "正在确认应用和数据未变：", "",
     "确认应用和数据未变", "完成升级", 0.16},  // both live trees hashed again
    {ProgressStep::committing, "committing", ProgressUnit::steps, "正在写入磁盘并替换应用……", "",
     "替换应用", "完成升级", 0.02},  // the exchange
    {ProgressStep::verifyingResult, "verifying-result", ProgressUnit::files, "正在校验新版应用和数据：", "",
     "校验新版应用和数据", "完成升级", 0.18},  // codesign on the installed bundle, the data hashed again
    {ProgressStep::recording, "recording", ProgressUnit::steps, "正在写入修复记录……", "",
     "写入修复记录", "完成升级", 0.02},  // result.json
}};

// A step without its record leaves a record of nothing at the end of the table, out of place.
constexpr bool everyStepInPlace() {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (static_cast<std::size_t>(steps[i].step) != i || !steps[i].name || !steps[i].line || !steps[i].lineEnd ||
        !steps[i].action || !steps[i].stage)
      return false;
  return true;
}
static_assert(everyStepInPlace(), "every ProgressStep needs its record, in the order of the enumeration");

const StepRecord& recordOf(ProgressStep step) { return steps[static_cast<std::size_t>(step)]; }

// The download has no local measurement: its weight is the package's size at an assumed line
// of 16 Mbit/s (2 MB/s), a typical customer's broadband. A package of 110 MB then weighs about
// 55 s against the 9 s of everything else together, about six sevenths of the bar.
constexpr double assumedLineBytesPerSecond = 2e6;

// What one entry of a tree costs to walk and hash beyond its bytes, as the bytes that take as
// long to hash: 3.5 us per entry for a tree of 20,000 one-byte files, at 976 MB/s for the
// bytes of a 1 GiB tree, on the same machine.
constexpr double entryCostBytes = 3.4e3;

// The trees of the reference machine, as the work of one walk over both: the first walk of a
// run, whose total is not known yet, moves its share of the bar as if the trees were that size.
constexpr double referenceTreeWork = (1324.0 * 1024 * 1024) + 23'250 * entryCostBytes;

double treeWork(const TreeSize& size) {
  return static_cast<double>(size.bytes) + static_cast<double>(size.entries) * entryCostBytes;
}

std::string withSeparators(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// Decimal units with one decimal, as the size of a download is usually told.
std::string byteText(double bytes) {
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 999.5) return withSeparators(std::llround(bytes)) + " B";
  int unit = 0;
  double value = bytes / 1000;
  while (value >= 999.95 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string timeLeftText(double seconds) {
  const auto whole = static_cast<int64_t>(std::ceil(seconds));
  if (whole < 60) return "约 " + std::to_string(std::max<int64_t>(whole, 1)) + " 秒";
  const int64_t minutes = (whole + 59) / 60;
  if (minutes < 60) return "约 " + std::to_string(minutes) + " 分钟";
  const int64_t hours = minutes / 60;
  const int64_t rest = minutes % 60;
  std::string text = "约 " + withSeparators(hours) + " 小时";
  if (rest) text.append(" ").append(std::to_string(rest)).append(" 分钟");
  return text;
}

std::string filesText(const Progress& progress) {
  if (progress.total < 0) return withSeparators(progress.done) + " 个文件";
  return withSeparators(progress.done) + " / " + withSeparators(progress.total) + " 个文件";
}

std::string downloadText(const Progress& progress, std::optional<double> secondsLeft) {
  if (!progress.reusedFrom.empty())
    return "正在复用 " + shownName(progress.reusedFrom) + " 已下载的更新包：" + byteText(static_cast<double>(progress.done)) +
           " / " + byteText(static_cast<double>(progress.total));
  std::string text = recordOf(ProgressStep::downloading).line;
  text.append(byteText(static_cast<double>(progress.done))).append(" / ").append(
      byteText(static_cast<double>(progress.total)));
  if (progress.bytesPerSecond > 0) {
    text += "，" + byteText(progress.bytesPerSecond) + "/秒";
    if (progress.done < progress.total) {
      const double estimate = static_cast<double>(progress.total - progress.done) / progress.bytesPerSecond;
      // The deadline ends the run whatever the rate: a time past it would never come true.
      text += "，" + (secondsLeft && estimate > *secondsLeft ? std::string("网速太慢，限时内无法完成")
                                                            : timeLeftText(estimate));
    }
  }
  return text;
}

}  // namespace

std::string progressStepName(ProgressStep step) { return recordOf(step).name; }

std::string progressLine(const Progress& progress, std::optional<double> secondsLeft) {
  if (progress.fraction >= 1) return "已完成";
  if (progress.step == ProgressStep::downloading) return downloadText(progress, secondsLeft);
  const StepRecord& record = recordOf(progress.step);
  std::string line = record.line;
  if (record.unit == ProgressUnit::files) line += filesText(progress);
  if (record.unit == ProgressUnit::bytes)
    line.append(byteText(static_cast<double>(std::max<int64_t>(progress.total, 0)))).append(record.lineEnd);
  return line;
}

std::string stagedProgressLine(const Progress& progress, std::optional<double> secondsLeft) {
  const std::string line = progressLine(progress, secondsLeft);
  if (progress.fraction >= 1) return line;
  return std::string(recordOf(progress.step).stage) + " · " + line;
}

std::string stoppedProgressLine(const std::optional<ProgressStep>& lastStep) {
  // Before the first report the run was still proving the chosen bundle and taking the lock.
  const std::string action = lastStep ? recordOf(*lastStep).action : "检查所选应用";
  return "已停止：" + action + "时出错";
}

std::array<double, progressStepCount> progressWeights(const Package& package, bool downloads) {
  std::array<double, progressStepCount> weights{};
  for (const StepRecord& record : steps) weights[static_cast<std::size_t>(record.step)] = record.referenceSeconds;
  weights[static_cast<std::size_t>(ProgressStep::downloading)] =
      downloads ? static_cast<double>(std::max<int64_t>(package.bytes, 0)) / assumedLineBytesPerSecond : 0;
  return weights;
}

ProgressReporter::ProgressReporter(Callback callback, const std::array<double, progressStepCount>& weights,
                                   const InventoryOptions& walks)
    : callback_(std::move(callback)), walks_(walks) {
  double sum = 0;
  for (double weight : weights) sum += std::max(weight, 0.0);
  double reached = 0;
  for (std::size_t i = 0; i < progressStepCount; ++i) {
    starts_[i] = sum > 0 ? reached / sum : 0;
    reached += std::max(weights[i], 0.0);
    // The last end is sum / sum: exactly 1.
    ends_[i] = sum > 0 ? reached / sum : 1;
  }
}

void ProgressReporter::begin(ProgressStep step, ProgressUnit unit, int64_t total) {
  Progress progress;
  progress.step = step;
  progress.unit = unit;
  progress.total = unit == ProgressUnit::steps && total < 0 ? 1 : total;
  start(std::move(progress));
}

void ProgressReporter::beginReuse(const std::string& run, int64_t total) {
  Progress progress;
  progress.step = ProgressStep::downloading;
  progress.unit = ProgressUnit::bytes;
  progress.total = total;
  progress.reusedFrom = run;
  start(std::move(progress));
}

void ProgressReporter::start(Progress progress) {
  current_ = std::move(progress);
  trees_ = false;
  treesDone_ = {};
  treesTotal_.reset();
  samples_.clear();
  finished_ = false;
  report(true);
}

void ProgressReporter::beginTrees(ProgressStep step, const std::optional<TreeSize>& total) {
  begin(step, ProgressUnit::files, total ? total->entries : -1);
  trees_ = true;
  treesTotal_ = total;
}

void ProgressReporter::advance(int64_t done) {
  if (!callback_ || done <= current_.done) return;
  current_.done = done;
  report(false);
}

void ProgressReporter::advanceTrees(const TreeSize& done) {
  treesDone_.entries = std::max(treesDone_.entries, done.entries);
  treesDone_.bytes = std::max(treesDone_.bytes, done.bytes);
  if (!callback_) return;
  current_.done = treesDone_.entries;
  report(false);
}

void ProgressReporter::finish() {
  if (current_.total < 0) current_.total = current_.done;  // the walk has learnt its total
  current_.done = std::max(current_.done, current_.total);
  finished_ = true;
  report(true);
}

double ProgressReporter::stepShare() const {
  if (trees_) {
    const double work = treeWork(treesDone_);
    if (!treesTotal_) return 1 - std::exp(-work / referenceTreeWork);
    const double total = treeWork(*treesTotal_);
    return total > 0 ? std::min(1.0, work / total) : 0;
  }
  return current_.total > 0 ? std::min(1.0, static_cast<double>(current_.done) / current_.total) : 0;
}

void ProgressReporter::report(bool always) {
  if (!callback_) return;
  const Clock::time_point now = Clock::now();
  if (!always && now - lastReport_ < reportInterval) return;
  lastReport_ = now;

  const auto step = static_cast<std::size_t>(current_.step);
  const double fraction = finished_ ? ends_[step] : starts_[step] + (ends_[step] - starts_[step]) * stepShare();
  lastFraction_ = std::clamp(fraction, lastFraction_, 1.0);
  current_.fraction = lastFraction_;

  if (current_.step == ProgressStep::downloading) {
    samples_.emplace_back(now, current_.done);
    // The oldest sample kept is the last one at least a window old, so that the average spans
    // the whole window once the download has run that long.
    while (samples_.size() > 2 && now - samples_[1].first >= rateWindow) samples_.pop_front();
    const Clock::duration span = now - samples_.front().first;
    current_.bytesPerSecond =
        span >= shortestRateSpan
            ? static_cast<double>(current_.done - samples_.front().second) / std::chrono::duration<double>(span).count()
            : 0;
  }
  callback_(current_);
}

Manifest inventoryReporting(const std::string& root, ProgressReporter& reporter, TreeSize* size) {
  const TreeSize before = reporter.treesDone();
  int64_t bytes = 0;
  Manifest manifest = inventory(
      root,
      [&](int64_t entries, int64_t walked) {
        bytes = walked;
        reporter.advanceTrees({before.entries + entries, before.bytes + walked});
      },
      reporter.walks());
  if (size) *size = {static_cast<int64_t>(manifest.size()), bytes};
  return manifest;
}

}  // namespace corvane
