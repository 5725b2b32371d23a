// How far a run has come, beside its status texts: the step under way, its count of work done
// against its total, and the share of the whole run done, for a bar and one short line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "primitives/inventory.h"

namespace corvane {

// The steps that report progress, in the order a run takes them. A run that installs a given
// archive has no downloading step; a run without a data directory has no copyingData step.
enum class ProgressStep {
  readingTrees,        // manifests of the live data directory and application (total not known)
  measuring,           // space the backup needs against the free space
  copyingData,               // the data directory's copy
  verifyingDataCopy,         // the copy's manifest
  copyingApplication,        // the application's copy
  verifyingApplicationCopy,  // the copy's manifest
  downloading,         // the package over HTTPS
  verifyingPackage,    // the archive's size and SHA-256
  extracting,          // the listing's checks and the extraction into the staging directory
  verifyingBundle,     // the staged bundle's identity, version, seal and processor
  rechecking,          // the live trees against their backup-time manifests again
  committing,          // the staged bundle (on disk since staging) exchanged with the installed one
  verifyingResult,     // the installed bundle's seal and the data directory after the exchange
  recording,           // result.json
  count,               // not a step: how many there are
};
inline constexpr std::size_t progressStepCount = static_cast<std::size_t>(ProgressStep::count);

// What `done` and `total` count. A step without a count of its own counts the parts it is made
// of (one, unless begin was told otherwise).
enum class ProgressUnit { bytes, files, steps };

// One progress report.
struct Progress {
  ProgressStep step = ProgressStep::readingTrees;
  ProgressUnit unit = ProgressUnit::steps;
  int64_t done = 0;
  int64_t total = -1;       // -1 while not known; files are every entry of the trees walked
  double fraction = 0;      // of the whole run, 0 to 1
  double bytesPerSecond = 0;  // downloading only: over the last few seconds; 0 while not known
  // downloading only: how long nothing has arrived, since the last bytes or the download's
  // beginning; 0 for the copy of an earlier download
  double silentSeconds = 0;
  // downloading only: the earlier run (its backup directory's name) whose verified download is
  // being copied instead of a new download; empty for a download.
  std::string reusedFrom = {};
  // downloading only: the bytes of an earlier run's partial download that this download
  // continues from; 0 for a download from the start.
  int64_t resumedFrom = 0;
};

// The step's name in lowercase words joined by "-" ("verifying-data-copy"), for command lines.
std::string progressStepName(ProgressStep step);

// One short Chinese line for the operator: "正在下载：38.2 MB / 112.5 MB，2.1 MB/秒，约 35 秒",
// "正在校验数据备份：12,034 / 20,000 个文件"; "已完成" once the whole run is done. An earlier run's name
// stands as shownName gives it. A download that continues an earlier one says from how much
// ("正在接着上次已下载的 1.2 MB 继续下载：38.2 MB / 112.5 MB，…"). Any thread.
// `secondsLeft`, when given, is the time that remains before the download's deadline: an estimate
// beyond it is not promised, the line says instead that the connection is too slow to finish in
// time ("正在下载：26 B / 6.3 KB，2 B/秒，网速太慢，限时内无法完成"). A download that has been
// silent for a few seconds says so instead of a rate ("正在下载：1.5 KB / 6.3 KB，服务器暂无响应
// （已 20 秒）"), until the transfer's idle limit ends it.
std::string progressLine(const Progress& progress, std::optional<double> secondsLeft = std::nullopt);

// The line as the window shows it under its status text: progressLine, led by the stage of the
// run that the status text over it names, so that the two read as one ("下载并校验 · 正在解压更新
// 包……"); while no status text of the run has come yet, the stage that prepares the backup
// ("准备备份 · 正在检查本机数据和应用：74 个文件"). "已完成" once the whole run is done. Any thread.
std::string stagedProgressLine(const Progress& progress, std::optional<double> secondsLeft = std::nullopt);

// The line once a run has failed, in two parts that the window shows one after the other:
// where the run stopped, and why. The window may shorten `cause` to fit, never `lead`.
struct StoppedLine {
  // "已停止：下载更新包时出错。" for the step under way at the run's last report; "修复未开始："
  // when the run ended before its first report: preflight refused it ("另一个修复工具正在运行。")
  // or it could not set up its backup directory, and nothing had been read or copied.
  std::string lead;
  // The failure's sentence, as the alert shows it, ending in a full stop where it had none.
  std::string cause;

  std::string text() const { return lead + cause; }
};
StoppedLine stoppedProgressLine(const std::optional<ProgressStep>& lastStep, const std::string& failure);

// How large a tree is, as its manifest walk found it: every entry, and the bytes of its files.
struct TreeSize {
  int64_t entries = 0;
  int64_t bytes = 0;
};

// What a run's steps will cost depends on how large its work is: its two trees, known once the
// first walk has read them, and its package, fetched only when `downloads`.
struct RunSizes {
  std::optional<TreeSize> data = {};         // absent until the first walk has measured it
  std::optional<TreeSize> application = {};  // the same
  int64_t packageBytes = 0;
  bool downloads = true;
};

// Each step's expected cost in seconds on this run: the step's cost on the reference machine
// (see progress.cpp) scaled by how this run's work compares with the reference run's, the trees
// taken at the reference machine's sizes while they are not known, plus what the step costs
// when its work is next to nothing (its tools' start, say). The download is the package's bytes
// at `downloadBytesPerSecond`, the rate seen so far, or at an assumed broadband line while that
// is 0; nothing when the run does not download.
std::array<double, progressStepCount> progressWeights(const RunSizes& sizes, double downloadBytesPerSecond = 0);

// Turns what the phases say about their work into reports for the job's callback. Reports go
// out at most every 100 ms, except that each step's first report (from begin) and last (from
// finish) always go; within a step `done` never decreases, and within a run the fraction never
// does. A step's last report is complete: done equals total. The run's last report, at the
// end of its last step, has fraction 1. Used by one thread, the run's, on which the callback is
// called; what the callback throws passes through unchanged. Without a callback nothing is
// reported and each call costs next to nothing.
//
// The fraction weighs the steps by progressWeights, computed again at each report from what the
// run has learnt: the trees' sizes, the download's rate. Each report moves the bar by the work
// done since the last one as a share of the work that remained then, so that a changed estimate
// changes how fast the rest of the bar fills, never where it stands.
class ProgressReporter {
 public:
  using Callback = std::function<void(const Progress&)>;
  using Clock = std::chrono::steady_clock;

  ProgressReporter() = default;
  // `now`: the clock of the throttle, the rate and the silence (the steady clock unless a test
  // sets its own).
  ProgressReporter(Callback callback, const RunSizes& sizes, std::function<Clock::time_point()> now = Clock::now);

  // Starts `step`, counting `unit` against `total` (-1: not known; for steps, one), and reports
  // it at 0.
  void begin(ProgressStep step, ProgressUnit unit, int64_t total = -1);
  // Starts the download step as a copy of the package that the earlier run `run` downloaded.
  void beginReuse(const std::string& run, int64_t total);
  // Starts the download step as the continuation of an earlier run's partial download that
  // holds `from` bytes: it reports `from` done at once, and the rate counts only what comes now.
  void beginResumed(int64_t from, int64_t total);
  // Starts a step that walks trees; `total` is the size of all its trees together, or absent
  // for the first walk of the run, which learns the sizes.
  void beginTrees(ProgressStep step, const std::optional<TreeSize>& total);
  // The count done so far in the current step (in its unit). In the downloading step the same
  // count again is time passing with nothing new: the rate falls and the silence grows.
  void advance(int64_t done);
  // The sizes the first walk found; the later steps are weighed by them from now on.
  void treesMeasured(const TreeSize& data, const TreeSize& application);
  // Entries and bytes done so far by the current tree step, across all its trees.
  void advanceTrees(const TreeSize& done);
  // What the current tree step has counted so far (zero at its beginning).
  TreeSize treesDone() const { return treesDone_; }
  // Ends the current step with its work complete and reports it.
  void finish();

 private:
  void start(Progress progress);
  void report(bool always);
  double stepShare() const;
  double nextFraction();

  Callback callback_;
  std::function<Clock::time_point()> now_ = Clock::now;
  RunSizes sizes_;
  Progress current_;
  TreeSize treesDone_;
  std::optional<TreeSize> treesTotal_;
  bool trees_ = false;
  bool finished_ = false;
  double lastFraction_ = 0;
  double lastShare_ = 0;  // of the current step, at the last report
  Clock::time_point lastReport_;
  Clock::time_point lastArrival_;  // downloading: of the last bytes, or the step's beginning
  // Recent (time, bytes) of the downloading step, for its rate.
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

// inventory() of `root` with `walks` (the run's, RunRequest::walks()), its walk reported through
// `reporter` as part of the tree step under way, counting on from what that step has counted
// before. `size`, when given, receives the tree's own size. Fails as inventory() does, and with
// what the callback throws.
Manifest inventoryReporting(const std::string& root, const InventoryOptions& walks, ProgressReporter& reporter,
                            TreeSize* size = nullptr);

}  // namespace corvane
