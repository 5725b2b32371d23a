// The progress bar and its line on a real X server, photographed in the middle of a download
// from a server that sends one byte every half second, and again after the download's deadline
// has ended the run: artifacts/shell/window-progress-download.png and
// window-progress-stopped.png.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include "engine/progress.h"
#include "shell/application_chooser.h"
#include "shell/qt_operator_dialogs.h"
#include "tests/server/package_server.h"
#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

TEST(ProgressScreen, BarAndLineMidDownloadThenLeftWhereTheRunStopped) {
  XApplication screen("shell_progress_screen_test");
  // Long enough to photograph the download with its rate, short enough to end the test soon.
  ScreenRun run("trickle", [](ShellEnvironment& environment) {
    environment.engine.download.deadline = std::chrono::seconds(8);
  });
  ASSERT_TRUE(run.shown);
  Delegate& delegate = *run.delegate;
  std::vector<Progress> shown;
  QObject::connect(&delegate, &Delegate::progressShown, [&](const Progress& p) { shown.push_back(p); });

  std::string alertText;
  OperatorHands hands(
      [&](ApplicationChooser& chooser) {
        typeInto(chooser, run.machine.application);
        chooser.accept();
      },
      [&](QMessageBox& alert) {
        alertText = alert.informativeText().toStdString();
        alert.accept();
      });

  delegate.button()->click();
  ASSERT_TRUE(hands.chose()) << "the chooser did not come up";
  // A few bytes in, with a rate to tell.
  ASSERT_TRUE(waitUntil([&] {
    return (!shown.empty() && shown.back().step == ProgressStep::downloading && shown.back().bytesPerSecond > 0 &&
            shown.back().done >= 3) ||
           !delegate.running();
  }, 60));
  ASSERT_TRUE(delegate.running()) << "the run ended before its download: " << alertText;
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

  ASSERT_TRUE(waitUntil([&] { return !alertText.empty() && !delegate.running(); }, 60));
  hands.stop();
  screenshot("window-progress-stopped.png");
  EXPECT_EQ(alertText, "下载超时，旧版及数据未改动。\n备份和原任务不会删除。");
  EXPECT_TRUE(bar.isVisible());
  EXPECT_EQ(shown.back().step, ProgressStep::downloading);
  EXPECT_EQ(bar.value(), static_cast<int>(shown.back().fraction * bar.maximum() + 0.5));
  EXPECT_FALSE(bar.isEnabled());
  EXPECT_EQ(delegate.progressLine()->text().toStdString(), "已停止：下载更新包时出错。下载超时，旧版及数据未改动。");
}

}  // namespace
}  // namespace corvane::test
