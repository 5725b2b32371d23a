#include "engine/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace corvane {
namespace {

using Clock = ProgressReporter::Clock;

// The shortest gap between two reports that are neither a step's first nor its last.
constexpr Clock::duration reportInterval = std::chrono::milliseconds(100);
// The download's rate is the average over this much of its recent past.
constexpr Clock::duration rateWindow = std::chrono::seconds(5);
// No rate is given before the download has run this long.
constexpr Clock::duration shortestRateSpan = std::chrono::milliseconds(500);
// A download silent this long, in seconds, says so instead of its rate: by then the rate's
// window holds nothing but the silence.
constexpr double silenceTold = 5;

// What each step's cost grows with: the trees' work (bytes and entries, see treeWork), their
// entries alone, one tree's work, the package's bytes. The download's cost is its bytes at the
// rate seen, see progressWeights. A flush costs more the more the run has written before it:
// the trees it copied stand for that.
enum class Work { bothTrees, bothTreesEntries, data, application, package, download };

// What each step is, for the operator and for the bar. `line` is the operator's line while the
// step runs: for a step counting files, followed by the count; counting bytes, followed by its
// total and `lineEnd`; counting its parts, all of it. The download's line, `line` followed by
// its counts and rate, is downloadText's.
// `action` is what the stopped line says the run was doing; `stage`, the stage the step belongs
// to, in the words of the status text the window shows over it while the step runs: the
// introduction while the trees are read and measured (no status text has come yet: the backup
// is being prepared), "正在备份本机数据和旧版应用……", "备份完成，正在下载并校验官网 21.8.3……"
// (up to the re-check, which its "校验通过" answers), "校验通过，正在完成升级……".
//
// `referenceSeconds` is the step's cost on the reference run: the median of three runs of
// repair-driver --progress on the reference machine of bench/repair.sh (an application of
// 300 MiB in 3,000 files, a data directory of 1 GiB in 20,000 files, a local archive of
// 300 MiB, all in the page cache; 15 cores, a shared virtual disk), each step timed from its
// first report to the next step's. The staged bundle's flush, at the end of verifyingBundle,
// varied most with the disk's other work. verifyingPackage is the one step timed after a
// download instead: a given archive is proved beside the backup's copies, and its step then
// takes next to nothing. `floorSeconds` is the step's cost when its work is next to nothing,
// mostly its tools' start: the median of five runs of repair-driver --progress on the sample
// machine (trees of 25 KB in 74 entries, its archive of 6 KB given), timed the same way on a
// machine of 15 cores. Only the proportions matter: they decide
// how far the bar moves in each step.
struct StepRecord {
  ProgressStep step;
  const char* name;  // progressStepName
  ProgressUnit unit;
  const char* line;
  const char* lineEnd;
  const char* action;
  const char* stage;
  Work work;
  double referenceSeconds;
  double floorSeconds;
};

constexpr std::array<StepRecord, progressStepCount> steps = {{
    {ProgressStep::readingTrees, "reading-trees", ProgressUnit::files, "正在检查本机数据和应用：", "",
     "检查本机数据和应用", "准备备份", Work::bothTrees, 0.14, 0.0016},  // both live trees hashed
    {ProgressStep::measuring, "measuring", ProgressUnit::steps, "正在计算备份所需空间……", "",
     "计算备份所需空间", "准备备份", Work::bothTreesEntries, 0.07, 0.0033},  // du of both trees
    {ProgressStep::copyingData, "copying-data", ProgressUnit::bytes, "正在备份本机数据（", "）……",
     "备份本机数据", "备份", Work::data, 0.28, 0.0042},  // ditto of 1 GiB
    {ProgressStep::verifyingDataCopy, "verifying-data-copy", ProgressUnit::files, "正在校验数据备份：", "",
     "校验数据备份", "备份", Work::data, 0.18, 0.0005},  // the copy hashed
    {ProgressStep::copyingApplication, "copying-application", ProgressUnit::bytes, "正在备份旧版应用（", "）……",
     "备份旧版应用", "备份", Work::application, 0.07, 0.0034},  // ditto of 300 MiB
    {ProgressStep::verifyingApplicationCopy, "verifying-application-copy", ProgressUnit::files, "正在校验应用备份：",
     "", "校验应用备份", "备份", Work::application, 0.08, 0.0016},  // the copy hashed
    {ProgressStep::downloading, "downloading", ProgressUnit::bytes, "正在下载：", "",
     "下载更新包", "下载并校验", Work::download, 0.00, 0.0},  // the package's bytes at the rate seen
    {ProgressStep::verifyingPackage, "verifying-package", ProgressUnit::bytes, "正在校验更新包（", "）……",
     "校验更新包", "下载并校验", Work::package, 0.62, 0.0002},  // SHA-256 of the 300 MiB archive, its stream inflated on the way
    {ProgressStep::extracting, "extracting", ProgressUnit::steps, "正在解压更新包……", "",
     "解压更新包", "下载并校验", Work::package, 0.51, 0.0048},  // tar's listing and extraction of the inflated stream
    {ProgressStep::verifyingBundle, "verifying-bundle", ProgressUnit::steps, "正在检查新版应用的签名和芯片类型……", "",
     "检查新版应用", "下载并校验", Work::package, 0.40, 0.0128},  // codesign and lipo on the staged bundle, the rest of its flush
    {ProgressStep::rechecking, "rechecking", ProgressUnit::files, "正在确认应用和数据未变：", "",
     "确认应用和数据未变", "下载并校验", Work::bothTrees, 0.16, 0.0026},  // both live trees hashed again
    {ProgressStep::committing, "committing", ProgressUnit::steps, "正在写入磁盘并替换应用……", "",
     "替换应用", "完成升级", Work::application, 0.02, 0.0008},  // the exchange, its folders flushed
    {ProgressStep::verifyingResult, "verifying-result", ProgressUnit::files, "正在校验新版应用和数据：", "",
     "校验新版应用和数据", "完成升级", Work::data, 0.18, 0.0079},  // codesign on the installed bundle, the data hashed again
    {ProgressStep::recording, "recording", ProgressUnit::steps, "正在写入修复记录……", "",
     "写入修复记录", "完成升级", Work::bothTrees, 0.02, 0.0015},  // result.json, its flush behind the run's writes
}};

// A step without its record leaves a record of nothing at the end of the table, out of place.
constexpr bool everyStepInPlace() {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (static_cast<std::size_t>(steps[i].step) != i || !steps[i].name || !steps[i].line || !steps[i].lineEnd ||
        !steps[i].action || !steps[i].stage || steps[i].floorSeconds > steps[i].referenceSeconds)
      return false;
  return true;
}
static_assert(everyStepInPlace(), "every ProgressStep needs its record, in the order of the enumeration");

const StepRecord& recordOf(ProgressStep step) { return steps[static_cast<std::size_t>(step)]; }

// The download's cost before its rate is known: the package's size at an assumed line of
// 16 Mbit/s (2 MB/s), a typical customer's broadband. A package of 110 MB then weighs about
// 55 s against the 9 s of everything else together, about six sevenths of the bar.
constexpr double assumedLineBytesPerSecond = 2e6;

// What one entry of a tree costs to walk and hash beyond its bytes, as the bytes that take as
// long to hash: 3.5 us per entry for a tree of 20,000 one-byte files, at 976 MB/s for the
// bytes of a 1 GiB tree, on the same machine.
constexpr double entryCostBytes = 3.4e3;

// The reference run's work: its trees (their folders counted among the entries) and archive.
constexpr TreeSize referenceData{20'000, int64_t{1} << 30};
constexpr TreeSize referenceApplication{3'250, int64_t{300} << 20};
constexpr double referencePackageBytes = 300.0 * (1 << 20);

constexpr double treeWork(const TreeSize& size) {
  return static_cast<double>(size.bytes) + static_cast<double>(size.entries) * entryCostBytes;
}

// The trees of the reference machine, as the work of one walk over both: the first walk of a
// run, whose total is not known yet, moves through its step as if the trees were that size.
constexpr double referenceTreeWork = treeWork(referenceData) + treeWork(referenceApplication);

// How much `work` a run of these sizes has to do.
double workOf(Work work, const TreeSize& data, const TreeSize& application, double packageBytes) {
  switch (work) {
    case Work::bothTrees: return treeWork(data) + treeWork(application);
    case Work::bothTreesEntries: return static_cast<double>(data.entries + application.entries);
    case Work::data: return treeWork(data);
    case Work::application: return treeWork(application);
    case Work::package: return packageBytes;
    case Work::download: return 1;
  }
  return 1;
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

// How long the download has been silent, in whole seconds: "20 秒", "2 分 5 秒", "10 分钟".
std::string silenceText(double seconds) {
  const auto whole = static_cast<int64_t>(seconds);
  if (whole < 60) return std::to_string(whole) + " 秒";
  const std::string minutes = std::to_string(whole / 60) + " 分";
  return whole % 60 ? minutes + " " + std::to_string(whole % 60) + " 秒" : minutes + "钟";
}

std::string downloadText(const Progress& progress, std::optional<double> secondsLeft) {
  if (!progress.reusedFrom.empty())
    return "正在复用 " + shownName(progress.reusedFrom) + " 已下载的更新包：" + byteText(static_cast<double>(progress.done)) +
           " / " + byteText(static_cast<double>(progress.total));
  std::string text = progress.resumedFrom > 0
                         ? "正在接着上次已下载的 " + byteText(static_cast<double>(progress.resumedFrom)) + " 继续下载："
                         : std::string(recordOf(ProgressStep::downloading).line);
  text.append(byteText(static_cast<double>(progress.done))).append(" / ").append(
      byteText(static_cast<double>(progress.total)));
  if (progress.done < progress.total && progress.silentSeconds >= silenceTold) {
    // A rate and a time left would describe a transfer that has stopped moving.
    text += "，服务器暂无响应（已 " + silenceText(progress.silentSeconds) + "）";
  } else if (progress.bytesPerSecond > 0) {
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

// Whether `text` ends as a sentence does.
bool endsASentence(const std::string& text) {
  for (const char* mark : {"。", "！", "？", ".", "!", "?"})
    if (text.ends_with(mark)) return true;
  return false;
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

StoppedLine stoppedProgressLine(const std::optional<ProgressStep>& lastStep, const std::string& failure) {
  StoppedLine line;
  line.cause = failure.empty() || endsASentence(failure) ? failure : failure + "。";
  // Before the first report the run was still proving the chosen bundle and taking the lock, or
  // making its backup directory: it had read and copied nothing.
  if (!lastStep) {
    line.lead = line.cause.empty() ? "修复未开始。" : "修复未开始：";
  } else {
    line.lead = "已停止：" + std::string(recordOf(*lastStep).action) + "时出错。";
  }
  return line;
}

std::array<double, progressStepCount> progressWeights(const RunSizes& sizes, double downloadBytesPerSecond) {
  const TreeSize data = sizes.data.value_or(referenceData);
  const TreeSize application = sizes.application.value_or(referenceApplication);
  const double packageBytes = static_cast<double>(std::max<int64_t>(sizes.packageBytes, 0));
  std::array<double, progressStepCount> weights{};
  for (const StepRecord& record : steps) {
    double& weight = weights[static_cast<std::size_t>(record.step)];
    if (record.work == Work::download) {
      const double rate = downloadBytesPerSecond > 0 ? downloadBytesPerSecond : assumedLineBytesPerSecond;
      weight = sizes.downloads ? packageBytes / rate : 0;
      continue;
    }
    const double ratio = workOf(record.work, data, application, packageBytes) /
                         workOf(record.work, referenceData, referenceApplication, referencePackageBytes);
    weight = record.floorSeconds + (record.referenceSeconds - record.floorSeconds) * ratio;
  }
  return weights;
}

ProgressReporter::ProgressReporter(Callback callback, const RunSizes& sizes,
                                   std::function<Clock::time_point()> now)
    : callback_(std::move(callback)), now_(std::move(now)), sizes_(sizes) {}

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

void ProgressReporter::beginResumed(int64_t from, int64_t total) {
  Progress progress;
  progress.step = ProgressStep::downloading;
  progress.unit = ProgressUnit::bytes;
  progress.total = total;
  progress.done = from;
  progress.resumedFrom = from;
  start(std::move(progress));
}

void ProgressReporter::start(Progress progress) {
  current_ = std::move(progress);
  trees_ = false;
  treesDone_ = {};
  treesTotal_.reset();
  samples_.clear();
  finished_ = false;
  lastShare_ = 0;
  if (callback_) lastArrival_ = now_();
  report(true);
}

void ProgressReporter::beginTrees(ProgressStep step, const std::optional<TreeSize>& total) {
  begin(step, ProgressUnit::files, total ? total->entries : -1);
  trees_ = true;
  treesTotal_ = total;
}

void ProgressReporter::advance(int64_t done) {
  if (!callback_ || done < current_.done) return;
  const bool downloading = current_.step == ProgressStep::downloading && current_.reusedFrom.empty();
  if (done == current_.done && !downloading) return;
  if (done > current_.done && downloading) lastArrival_ = now_();
  current_.done = done;
  report(false);
}

void ProgressReporter::treesMeasured(const TreeSize& data, const TreeSize& application) {
  sizes_.data = data;
  sizes_.application = application;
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
  if (finished_) return 1;
  if (trees_) {
    const double work = treeWork(treesDone_);
    if (!treesTotal_) return 1 - std::exp(-work / referenceTreeWork);
    const double total = treeWork(*treesTotal_);
    return total > 0 ? std::min(1.0, work / total) : 0;
  }
  return current_.total > 0 ? std::min(1.0, static_cast<double>(current_.done) / current_.total) : 0;
}

double ProgressReporter::nextFraction() {
  const auto weights =
      progressWeights(sizes_, current_.step == ProgressStep::downloading ? current_.bytesPerSecond : 0);
  const auto step = static_cast<std::size_t>(current_.step);
  const double share = std::max(stepShare(), lastShare_);
  // In seconds as estimated now: the work done since the last report, and what remains after it.
  const double done = (share - lastShare_) * weights[step];
  double left = (1 - share) * weights[step];
  for (std::size_t later = step + 1; later < progressStepCount; ++later) left += weights[later];
  lastShare_ = share;
  if (left <= 0) return 1;
  if (done <= 0) return lastFraction_;
  return std::min(1.0, lastFraction_ + (1 - lastFraction_) * done / (done + left));
}

void ProgressReporter::report(bool always) {
  if (!callback_) return;
  const Clock::time_point now = now_();
  if (!always && now - lastReport_ < reportInterval) return;
  lastReport_ = now;

  if (current_.step == ProgressStep::downloading) {
    samples_.emplace_back(now, current_.done);
    // The oldest sample kept is the last one at least a window old, so that the average spans
    // the whole window once the download has run that long. While nothing arrives, the samples
    // that come still age the window: the rate falls to nothing within it.
    while (samples_.size() > 2 && now - samples_[1].first >= rateWindow) samples_.pop_front();
    const Clock::duration span = now - samples_.front().first;
    current_.bytesPerSecond =
        span >= shortestRateSpan
            ? static_cast<double>(current_.done - samples_.front().second) / std::chrono::duration<double>(span).count()
            : 0;
    current_.silentSeconds =
        current_.reusedFrom.empty() ? std::chrono::duration<double>(now - lastArrival_).count() : 0;
  }
  lastFraction_ = nextFraction();
  current_.fraction = lastFraction_;
  callback_(current_);
}

Manifest inventoryReporting(const std::string& root, const InventoryOptions& walks, ProgressReporter& reporter,
                            TreeSize* size) {
  const TreeSize before = reporter.treesDone();
  int64_t bytes = 0;
  Manifest manifest = inventory(
      root,
      [&](int64_t entries, int64_t walked) {
        bytes = walked;
        reporter.advanceTrees({before.entries + entries, before.bytes + walked});
      },
      walks);
  if (size) *size = {static_cast<int64_t>(manifest.size()), bytes};
  return manifest;
}

}  // namespace corvane
