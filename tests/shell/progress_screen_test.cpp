// The progress bar and its line on a real X server, photographed in artifacts/shell/:
//   window-progress-download.png   mid-download from a server that sends a byte every half second
//   window-progress-stopped.png    after the download's deadline has ended that run
//   window-progress-silent.png     a server silent after half the package
//   window-progress-stopped-cause.png  after its idle limit: the cause, its middle left out
//   window-progress-refused.png    a run refused because another repair holds the lock
//   window-progress-preparing.png  the first seconds, under the introduction
//   window-progress-rechecking.png the re-check, under the text that announced the download
//   window-progress-slow-download.png  halfway through a download at 1 KB/s
//   window-progress-stop-offered.png   a slow download with its stop button
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "engine/progress.h"
#include "package/package.h"
#include "platform/lock_file.h"
#include "shell/application_chooser.h"
#include "shell/qt_operator_dialogs.h"
#include "tests/server/package_server.h"
#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// The window as it is drawn at this moment, without letting the run's next reports in first:
// saved as artifacts()/`name`.
void photograph(QWidget& window, const std::string& name) {
  std::filesystem::create_directories(artifacts());
  ASSERT_TRUE(window.grab().save(QString::fromStdString(artifacts() + "/" + name))) << name;
}

// The operator's hands for a run: type the machine's application into the chooser; take the
// alert's informative text and dismiss it.
OperatorHands choosingAndDismissing(const CustomerMachine& machine, std::string& alertText) {
  return OperatorHands(
      [&machine](ApplicationChooser& chooser) {
        typeInto(chooser, machine.application);
        chooser.accept();
      },
      [&alertText](QMessageBox& alert) {
        alertText = alert.informativeText().toStdString();
        alert.accept();
      });
}

// A screen run whose reports are kept as they are shown, driven by choosingAndDismissing.
struct WatchedRun {
  WatchedRun(const std::string& mode, const std::function<void(ShellEnvironment&)>& adjust)
      : WatchedRun(samplePackages(mode), adjust) {}
  WatchedRun(const PackageServerOptions& served, const std::function<void(ShellEnvironment&)>& adjust)
      : run(served, adjust), hands(choosingAndDismissing(run.machine, alertText)) {
    QObject::connect(run.delegate.get(), &Delegate::progressShown, [this](const Progress& p) { shown.push_back(p); });
  }

  // Clicks the button and waits until the latest report shown is a download's that `reached`
  // takes, or the run has ended. True when the run is still under way then.
  bool startUntil(const std::function<bool(const Progress&)>& reached) {
    run.delegate->button()->click();
    EXPECT_TRUE(hands.chose()) << "the chooser did not come up";
    waitUntil([&] {
      return (!shown.empty() && shown.back().step == ProgressStep::downloading && reached(shown.back())) ||
             !run.delegate->running();
    }, 60);
    return run.delegate->running();
  }

  // Waits for the run's end and its alert; true when both came.
  bool ended() {
    const bool done = waitUntil([&] { return !alertText.empty() && !run.delegate->running(); }, 60);
    hands.stop();
    return done;
  }

  ScreenRun run;
  std::vector<Progress> shown;
  std::string alertText;
  OperatorHands hands;
};

// During the download, and only then, the window offers to stop it: the run ends with the
// sentence that says the partial download is kept and nothing was changed, the partial body
// stays in the run's backup directory, and the next run asks only for the rest.
TEST(ProgressScreen, AStoppedDownloadEndsTheRunAndTheNextRunContinuesIt) {
  XApplication screen("shell_progress_screen_test");
  TempDir logs;
  PackageServerOptions served = samplePackages("range");
  served.bytesPerSecond = 1000;
  served.requestLog = logs / "requests.jsonl";
  served.sentLog = logs / "sent.jsonl";
  WatchedRun watched(served, {});
  ASSERT_TRUE(watched.run.shown);
  Delegate& delegate = *watched.run.delegate;
  EXPECT_TRUE(delegate.stopButton()->isHidden()) << "before a run";
  std::vector<std::pair<ProgressStep, bool>> offered;  // each report's step, and the button's state
  QObject::connect(&delegate, &Delegate::progressShown, [&](const Progress& p) {
    offered.emplace_back(p.step, delegate.stopButton()->isVisible());
  });
  const std::string before = watched.run.machine.snapshot();

  ASSERT_TRUE(watched.startUntil([](const Progress& p) { return p.done >= 1000; })) << watched.alertText;
  screenshot("window-progress-stop-offered.png");
  ASSERT_TRUE(delegate.stopButton()->isVisible());
  EXPECT_FALSE(delegate.window()->close()) << "no close during the run, also with the stop offered";
  delegate.stopButton()->click();
  ASSERT_TRUE(watched.ended());
  EXPECT_EQ(watched.alertText,
            "下载已停止，已下载的部分会保留，下次修复时继续下载；应用和数据均未改动。\n备份和原任务不会删除。");
  EXPECT_TRUE(delegate.stopButton()->isHidden());
  EXPECT_EQ(delegate.progressLine()->accessibleDescription().toStdString(),
            "下载已停止，已下载的部分会保留，下次修复时继续下载；应用和数据均未改动。")
      << "no step failed";
  for (const auto& [step, visible] : offered) EXPECT_EQ(visible, step == ProgressStep::downloading) << progressStepName(step);
  EXPECT_EQ(watched.run.machine.snapshot(), before);
  const auto backups = watched.run.machine.backupDirectories();
  ASSERT_EQ(backups.size(), 1u);
  const std::string partial = backups[0] + "/." + Package::intel().name + ".partial";
  const int64_t kept = static_cast<int64_t>(fs::file_size(partial));
  EXPECT_GE(kept, 1000);
  EXPECT_LT(kept, Package::intel().bytes);

  // The next run, from the same window.
  fs::remove(served.requestLog);
  fs::remove(served.sentLog);
  watched.alertText.clear();
  OperatorHands again = choosingAndDismissing(watched.run.machine, watched.alertText);
  delegate.button()->click();
  ASSERT_TRUE(waitUntil([&] { return again.alerted() && !delegate.running(); }, 60));
  again.stop();
  EXPECT_EQ(bundleVersion(watched.run.machine.application), "21.8.3");
  const std::string requests = readFile(served.requestLog);
  EXPECT_NE(requests.find("\"Range\", \"bytes=" + std::to_string(kept) + "-\""), std::string::npos) << requests;
  // The server logs a body once it has paced its last bytes.
  const std::string rest = "\"first\": " + std::to_string(kept) + ", \"sent\": " + std::to_string(Package::intel().bytes - kept);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(served.sentLog) && readFile(served.sentLog).find(rest) != std::string::npos; }, 10))
      << (fs::exists(served.sentLog) ? readFile(served.sentLog) : "no body sent");
}

TEST(ProgressScreen, BarAndLineMidDownloadThenLeftWhereTheRunStopped) {
  XApplication screen("shell_progress_screen_test");
  // Long enough to photograph the download with its rate, short enough to end the test soon.
  WatchedRun watched("trickle", [](ShellEnvironment& environment) {
    environment.engine.download.deadline = std::chrono::seconds(8);
  });
  ASSERT_TRUE(watched.run.shown);
  Delegate& delegate = *watched.run.delegate;
  const std::vector<Progress>& shown = watched.shown;
  const std::string& alertText = watched.alertText;
  // A few bytes in, with a rate to tell.
  ASSERT_TRUE(watched.startUntil([](const Progress& p) { return p.bytesPerSecond > 0 && p.done >= 3; }))
      << "the run ended before its download: " << alertText;
  screenshot("window-progress-download.png");
  const QProgressBar& bar = *delegate.progressBar();
  EXPECT_TRUE(bar.isVisible());
  EXPECT_GT(bar.value(), bar.minimum());
  EXPECT_LT(bar.value(), bar.maximum());
  const std::string line = delegate.progressLine()->text().toStdString();
  // A byte every half second cannot bring the package within the deadline: no time is promised.
  EXPECT_TRUE(line.starts_with("下载并校验 · 正在下载：") && line.ends_with("/秒，网速太慢，限时内无法完成"))
      << line;
  EXPECT_EQ(delegate.label()->text().toStdString(), successStatuses()[1]);

  ASSERT_TRUE(watched.ended());
  screenshot("window-progress-stopped.png");
  EXPECT_EQ(alertText, "下载超时，旧版及数据未改动。\n备份和原任务不会删除。");
  EXPECT_TRUE(bar.isVisible());
  EXPECT_EQ(shown.back().step, ProgressStep::downloading);
  EXPECT_EQ(bar.value(), static_cast<int>(shown.back().fraction * bar.maximum() + 0.5));
  EXPECT_FALSE(bar.isEnabled());
  EXPECT_EQ(delegate.progressLine()->text().toStdString(), "已停止：下载更新包时出错。下载超时，旧版及数据未改动。");
}

// A server that sends half the package and then nothing: after a few seconds the line counts
// the silence; at the idle limit the run stops and the line names the transfer's own sentence,
// its long location shortened in the middle, whole in the tool tip.
TEST(ProgressScreen, ASilentServerIsToldThenTheStoppedLineNamesTheCause) {
  XApplication screen("shell_progress_screen_test");
  WatchedRun watched("stall-body", [](ShellEnvironment& environment) {
    environment.engine.download.idleTimeout = std::chrono::seconds(10);
  });
  ASSERT_TRUE(watched.run.shown);
  Delegate& delegate = *watched.run.delegate;
  const std::string& alertText = watched.alertText;
  ASSERT_TRUE(watched.startUntil([](const Progress& p) { return p.silentSeconds >= 6; }))
      << "the run ended before the silence was told: " << alertText;
  screenshot("window-progress-silent.png");
  const std::string line = delegate.progressLine()->text().toStdString();
  const std::string half = "3.1 KB / 6.3 KB";
  EXPECT_TRUE(line.starts_with("下载并校验 · 正在下载：" + half + "，服务器暂无响应（已 ") && line.ends_with(" 秒）"))
      << line;
  EXPECT_EQ(line.find("/秒"), std::string::npos) << "a silent transfer has no rate to tell: " << line;
  EXPECT_EQ(delegate.label()->text().toStdString(), successStatuses()[1]);

  ASSERT_TRUE(watched.ended());
  screenshot("window-progress-stopped-cause.png");
  const std::string suffix = "\n备份和原任务不会删除。";
  ASSERT_TRUE(alertText.ends_with(suffix)) << alertText;
  const std::string cause = alertText.substr(0, alertText.size() - suffix.size());
  EXPECT_TRUE(cause.starts_with("无法下载“https://127.0.0.1:")) << cause;
  const std::string lead = "已停止：下载更新包时出错。";
  const std::string stopped = delegate.progressLine()->text().toStdString();
  EXPECT_TRUE(stopped.starts_with(lead + "无法下载“https://")) << stopped;
  EXPECT_NE(stopped.find("…"), std::string::npos) << stopped;
  EXPECT_TRUE(stopped.ends_with(cause.substr(cause.rfind("”")))) << stopped;
  EXPECT_EQ(delegate.progressLine()->toolTip().toStdString(), lead + cause);
  const QLabel& stoppedLine = *delegate.progressLine();
  EXPECT_LE(QFontMetrics(stoppedLine.font()).horizontalAdvance(stoppedLine.text()), stoppedLine.contentsRect().width());
}

// Another repair holds the lock: nothing was done, so the line says that the repair did not start.
TEST(ProgressScreen, ARefusedRunSaysItDidNotStart) {
  XApplication screen("shell_progress_screen_test");
  ScreenRun run("normal");
  ASSERT_TRUE(run.shown);
  std::filesystem::create_directories(run.machine.backupRoot);
  platform::LockFile holder;
  ASSERT_TRUE(holder.open(run.machine.backupRoot + "/repair.lock"));
  ASSERT_TRUE(holder.tryLockExclusive());
  Delegate& delegate = *run.delegate;
  std::string alertText;
  OperatorHands hands = choosingAndDismissing(run.machine, alertText);

  delegate.button()->click();
  ASSERT_TRUE(waitUntil([&] { return !alertText.empty() && !delegate.running(); }, 60));
  hands.stop();
  screenshot("window-progress-refused.png");
  EXPECT_EQ(alertText, "另一个修复工具正在运行。\n备份和原任务不会删除。");
  EXPECT_EQ(delegate.progressLine()->text().toStdString(), "修复未开始：另一个修复工具正在运行。");
  EXPECT_EQ(delegate.label()->text().toStdString(), introduction);
}

// A whole run from a server that sends 1 KB a second: every line shown leads with the stage of
// the label over it, from the first seconds (the introduction still up) through the re-check;
// halfway through the download the bar is about halfway between where the download began and
// the end.
TEST(ProgressScreen, LineAgreesWithTheLabelAndTheBarCrossesASlowDownload) {
  XApplication screen("shell_progress_screen_test");
  ScreenRun run("slow");
  ASSERT_TRUE(run.shown);
  Delegate& delegate = *run.delegate;
  const std::map<std::string, std::string> stageUnder = {{introduction, "准备备份"},
                                                         {successStatuses()[0], "备份"},
                                                         {successStatuses()[1], "下载并校验"},
                                                         {successStatuses()[2], "完成升级"}};
  std::vector<std::string> disagreements;
  std::optional<double> downloadBegan;
  std::optional<double> halfway;
  std::set<std::string> taken;
  const QProgressBar& bar = *delegate.progressBar();
  QObject::connect(&delegate, &Delegate::progressShown, [&](const Progress& p) {
    const std::string label = delegate.label()->text().toStdString();
    const std::string line = delegate.progressLine()->text().toStdString();
    if (line != "已完成" &&
        (!stageUnder.count(label) || !line.starts_with(stageUnder.at(label) + " · ")))
      disagreements.push_back(line + " under " + label);
    const auto once = [&](const std::string& name) {
      if (taken.insert(name).second) photograph(*delegate.window(), name);
    };
    if (p.step == ProgressStep::readingTrees) once("window-progress-preparing.png");
    if (p.step == ProgressStep::rechecking) once("window-progress-rechecking.png");
    if (p.step == ProgressStep::downloading && !downloadBegan) downloadBegan = p.fraction;
    if (p.step == ProgressStep::downloading && !halfway && p.done * 2 >= p.total) {
      halfway = static_cast<double>(bar.value()) / bar.maximum();
      once("window-progress-slow-download.png");
    }
  });
  std::string alertText;
  OperatorHands hands(
      [&](ApplicationChooser& chooser) {
        typeInto(chooser, run.machine.application);
        chooser.accept();
      },
      [&](QMessageBox& alert) {
        alertText = alert.informativeText().toStdString();
        const QList<QAbstractButton*> buttons = alert.buttons();
        for (QAbstractButton* button : buttons)
          if (button->text() == "稍后打开" || buttons.size() == 1) button->click();
      });

  delegate.button()->click();
  ASSERT_TRUE(waitUntil([&] { return !alertText.empty() && !delegate.running(); }, 120));
  hands.stop();
  EXPECT_TRUE(alertText.starts_with(successText)) << alertText;
  EXPECT_EQ(disagreements, std::vector<std::string>{});
  EXPECT_EQ(taken.size(), 3u);
  ASSERT_TRUE(downloadBegan && halfway);
  EXPECT_LT(*downloadBegan, 0.5);
  EXPECT_GT(*halfway - *downloadBegan, 0.4 * (1 - *downloadBegan)) << *downloadBegan << " " << *halfway;
}

}  // namespace
}  // namespace corvane::test
