// The progress bar and the line under it: where they lie beside the label and the button, and
// what they show in each state of the flow, with the real engine doing the repair.
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/settings.h"
#include "engine/progress.h"
#include "platform/lock_file.h"
#include "tests/shell/shell_fixture.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// A delegate with its window built, recording what the bar and the line were given.
struct Watched {
  ScriptedDialogs dialogs;
  Delegate delegate;
  std::vector<Progress> shown;
  std::vector<std::string> statuses;
  // The label's text and the line's as each report was shown.
  std::vector<std::pair<std::string, std::string>> seen;

  explicit Watched(ShellEnvironment environment) : delegate(dialogs, std::move(environment)) {
    delegate.launchFinished();
    QObject::connect(&delegate, &Delegate::progressShown, [this](const Progress& p) {
      shown.push_back(p);
      seen.emplace_back(delegate.label()->text().toStdString(), delegate.progressLine()->text().toStdString());
    });
    QObject::connect(&delegate, &Delegate::statusShown,
                     [this](const QString& text) { statuses.push_back(text.toStdString()); });
  }

  // The bar's value and the line's text that the latest report stands for.
  void expectLatestShown() const {
    ASSERT_FALSE(shown.empty());
    const QProgressBar& bar = *delegate.progressBar();
    EXPECT_NEAR(static_cast<double>(bar.value() - bar.minimum()) / (bar.maximum() - bar.minimum()),
                shown.back().fraction, 0.001);
    EXPECT_EQ(delegate.progressLine()->text().toStdString(), stagedProgressLine(shown.back()));
  }

  void expectNeverBackwards() const {
    for (std::size_t k = 1; k < shown.size(); ++k) EXPECT_GE(shown[k].fraction, shown[k - 1].fraction) << k;
  }

  bool visible() const { return delegate.progressBar()->isVisible() && delegate.progressLine()->isVisible(); }

  // Every line shown led with the stage that the label over it named.
  void expectStagesAgreeWithTheLabel() const {
    const std::map<std::string, std::string> stageUnder = {{introduction, "准备备份"},
                                                           {successStatuses()[0], "备份"},
                                                           {successStatuses()[1], "下载并校验"},
                                                           {successStatuses()[2], "完成升级"}};
    ASSERT_FALSE(seen.empty());
    for (const auto& [label, line] : seen) {
      if (line == "已完成") continue;
      ASSERT_EQ(stageUnder.count(label), 1u) << label;
      EXPECT_TRUE(line.starts_with(stageUnder.at(label) + " · ")) << line << " under " << label;
    }
  }

  // The line once the run has stopped: `lead` whole, then `cause`, its middle left out where the
  // line is too short for both (the whole line is then its tool tip), within the line's width.
  void expectStopped(const std::string& lead, const std::string& cause) const {
    const QLabel& line = *delegate.progressLine();
    const std::string text = line.text().toStdString();
    EXPECT_TRUE(text.starts_with(lead)) << text;
    EXPECT_LE(QFontMetrics(line.font()).horizontalAdvance(line.text()), line.contentsRect().width()) << text;
    if (text == lead + cause) {
      EXPECT_EQ(line.toolTip().toStdString(), "");
    } else {
      EXPECT_NE(text.find("…"), std::string::npos) << text;
      EXPECT_EQ(line.toolTip().toStdString(), lead + cause);
    }
  }
};

TEST(ProgressBar, LiesBetweenEveryLabelTextAndTheButtonAndNeitherMoves) {
  TempDir home;
  Watched window(quietMachine(home.path()));
  QLabel& label = *window.delegate.label();
  const QRect bar = window.delegate.progressBar()->geometry();
  const QRect line = window.delegate.progressLine()->geometry();
  EXPECT_EQ(label.geometry(), QRect(28, 40, 560, 155));
  EXPECT_EQ(window.delegate.button()->geometry(), QRect(175, 220, 270, 45));
  EXPECT_TRUE(window.delegate.window()->rect().contains(bar));
  EXPECT_TRUE(window.delegate.window()->rect().contains(line));
  EXPECT_LE(bar.bottom(), line.top());
  EXPECT_LT(line.bottom(), window.delegate.button()->geometry().top());

  // The bar may share the label's frame only below the tallest text the label ever shows.
  std::vector<std::string> texts = successStatuses();
  texts.push_back(introduction);
  for (const std::string& text : texts) {
    label.setText(QString::fromStdString(text));
    EXPECT_LT(label.y() + label.heightForWidth(label.width()), bar.top()) << text;
  }
  label.setText(QString::fromStdString(introduction));

  // The longest lines a download can show fit, height and width: with an estimate, and with the
  // words that replace one past the deadline.
  const Progress longest{.step = ProgressStep::downloading, .unit = ProgressUnit::bytes, .done = 888'800'000,
                         .total = 999'900'000, .fraction = 0.5, .bytesPerSecond = 888'800};
  const QFontMetrics metrics(window.delegate.progressLine()->font());
  EXPECT_LE(metrics.height(), line.height());
  for (const std::optional<double> secondsLeft : {std::optional<double>(), std::optional<double>(0)}) {
    const std::string text = stagedProgressLine(longest, secondsLeft);
    EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(text)), line.width()) << text;
  }
  // And the longest silence before the idle limit ends the transfer.
  Progress silent = longest;
  silent.silentSeconds = 599;
  const std::string text = stagedProgressLine(silent);
  EXPECT_TRUE(text.ends_with("服务器暂无响应（已 9 分 59 秒）")) << text;
  EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(text)), line.width()) << text;
}

TEST(ProgressBar, HiddenWhenReadyShownWhileRunningLeftWhereAFailedRunStopped) {
  CustomerMachine machine;
  Gate gate;
  ShellEnvironment environment = quietMachine(machine.home);
  environment.engine.freeSpace = noRoomAfter(gate);
  Watched window(std::move(environment));
  OpenAtExit opener{gate};
  window.dialogs.choices = {machine.application};
  EXPECT_FALSE(window.delegate.progressBar()->isVisible());
  EXPECT_FALSE(window.delegate.progressLine()->isVisible());
  EXPECT_FALSE(window.delegate.progressBar()->isTextVisible());

  window.delegate.button()->click();
  // A run that fails before the gate ends the wait too.
  ASSERT_TRUE(waitUntil([&] {
    return (gate.reached() && !window.shown.empty() && window.shown.back().step == ProgressStep::measuring) ||
           !window.delegate.running();
  }));
  ASSERT_TRUE(gate.reached()) << testing::PrintToString(window.dialogs.events);
  EXPECT_TRUE(window.visible());
  window.expectLatestShown();
  EXPECT_GT(window.delegate.progressBar()->value(), 0) << "the trees were read";
  EXPECT_TRUE(window.delegate.progressBar()->isEnabled());

  gate.open();
  ASSERT_TRUE(waitUntil([&] { return window.dialogs.alerted() && !window.delegate.running(); }));
  // The bar stays where the run stopped, greyed; the line says where it stopped.
  EXPECT_TRUE(window.visible());
  const QProgressBar& bar = *window.delegate.progressBar();
  EXPECT_EQ(bar.value(), static_cast<int>(window.shown.back().fraction * bar.maximum() + 0.5));
  EXPECT_LT(bar.value(), bar.maximum());
  EXPECT_FALSE(bar.isEnabled());
  window.expectStopped("已停止：计算备份所需空间时出错。", "磁盘空间不足，无法保证完整备份；请释放空间后重试。");
  window.expectNeverBackwards();

  // The next run starts from an empty bar that is no longer stopped.
  window.dialogs.choices = {machine.application};
  window.delegate.button()->click();
  EXPECT_TRUE(bar.isEnabled());
  EXPECT_EQ(bar.value(), 0);
  EXPECT_EQ(window.delegate.progressLine()->text().toStdString(), "");
  EXPECT_EQ(window.delegate.progressLine()->toolTip().toStdString(), "");
  ASSERT_TRUE(waitUntil([&] { return !window.delegate.running(); }));
}

TEST(ProgressBar, DownloadTooSlowForItsDeadlineSaysSoThenStopsAtTheDownload) {
  CustomerMachine machine;
  PackageServer server(samplePackages("trickle"));  // one byte every half second
  ShellEnvironment environment = quietMachine(machine.home);
  environment.engine.download.publicBase = server.publicBase();
  environment.engine.download.deadline = std::chrono::seconds(6);
  Watched window(std::move(environment));
  window.dialogs.choices = {machine.application};

  window.delegate.button()->click();
  std::string slowLine;
  ASSERT_TRUE(waitUntil([&] {
    if (!window.shown.empty() && window.shown.back().step == ProgressStep::downloading &&
        window.shown.back().bytesPerSecond > 0)
      slowLine = window.delegate.progressLine()->text().toStdString();
    return !slowLine.empty() || !window.delegate.running();
  }, 60));
  EXPECT_TRUE(slowLine.starts_with("下载并校验 · 正在下载：") &&
              slowLine.ends_with("/秒，网速太慢，限时内无法完成"))
      << slowLine;
  ASSERT_TRUE(waitUntil([&] { return window.dialogs.alerted() && !window.delegate.running(); }, 60));
  EXPECT_EQ(window.dialogs.events.back(), failureEvent("下载超时，旧版及数据未改动。"));
  window.expectStopped("已停止：下载更新包时出错。", "下载超时，旧版及数据未改动。");
  EXPECT_FALSE(window.delegate.progressBar()->isEnabled());
}

TEST(ProgressBar, FullAfterASuccessfulDownloadedRunWithTheStatusTextsUnchanged) {
  CustomerMachine machine;
  PackageServer server(samplePackages());
  ShellEnvironment environment = quietMachine(machine.home);
  environment.engine.download.publicBase = server.publicBase();
  Watched window(std::move(environment));
  window.dialogs.choices = {machine.application};

  window.delegate.button()->click();
  ASSERT_TRUE(waitUntil([&] { return window.dialogs.alerted() && !window.delegate.running(); }));
  ASSERT_TRUE(window.dialogs.events.back().starts_with("success: ")) << window.dialogs.events.back();
  EXPECT_EQ(window.statuses, successStatuses());
  EXPECT_TRUE(window.visible());
  EXPECT_EQ(window.delegate.progressBar()->value(), window.delegate.progressBar()->maximum());
  EXPECT_EQ(window.delegate.progressLine()->text().toStdString(), "已完成");
  window.expectLatestShown();
  window.expectNeverBackwards();
  window.expectStagesAgreeWithTheLabel();
  bool downloaded = false;
  for (const Progress& p : window.shown) downloaded = downloaded || p.step == ProgressStep::downloading;
  EXPECT_TRUE(downloaded);
}

// A run that preflight refuses did nothing wrong in a step: the line says the repair did not
// start, and why; the label keeps what it showed.
TEST(ProgressBar, ARefusedRunSaysItDidNotStartAndWhy) {
  CustomerMachine machine;
  fs::create_directories(machine.backupRoot);
  platform::LockFile holder;
  ASSERT_TRUE(holder.open(machine.backupRoot + "/repair.lock"));
  ASSERT_TRUE(holder.tryLockExclusive());
  TempDir home;
  const std::string newer = home / "Applications/Corvane.app";
  writeInfoPlist(newer, {{"CFBundleIdentifier", corvaneID}, {"CFBundleShortVersionString", "21.8.3"}});
  const struct {
    std::string home;
    std::string application;
    std::string refusal;
  } rows[] = {
      {machine.home, machine.application, "另一个修复工具正在运行。"},
      {home.path(), newer, "此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。"},
  };
  for (const auto& row : rows) {
    Watched window(quietMachine(row.home));
    window.dialogs.choices = {row.application};
    window.delegate.button()->click();
    ASSERT_TRUE(waitUntil([&] { return window.dialogs.alerted() && !window.delegate.running(); }));
    EXPECT_EQ(window.dialogs.events.back(), failureEvent(row.refusal));
    EXPECT_TRUE(window.shown.empty());
    EXPECT_EQ(window.delegate.label()->text().toStdString(), introduction);
    EXPECT_EQ(window.delegate.progressLine()->text().toStdString(), "修复未开始：" + row.refusal);
    EXPECT_EQ(window.delegate.progressBar()->value(), 0);
  }
}

}  // namespace
}  // namespace corvane::test
