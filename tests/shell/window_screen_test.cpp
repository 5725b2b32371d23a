// The window on a real X server, as an operator meets it with the keyboard, a screen reader
// and the window system: Return starts, a close refused during a run says why in the window,
// the window does not stay minimised, and its parts carry names and descriptions a screen
// reader reads. Screenshots: artifacts/shell/window-*.png.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/progress.h"
#include "platform/file_system.h"
#include "tests/server/package_server.h"
#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// A delegate of the scripted dialogs on the customer's machine, its window up and active.
struct ShownWindow {
  explicit ShownWindow(const std::function<void(ShellEnvironment&)>& adjust = {}) {
    ShellEnvironment environment = quietMachine(machine.home);
    if (adjust) adjust(environment);
    delegate = std::make_unique<Delegate>(dialogs, std::move(environment));
    delegate->launchFinished();
    shown = waitUntil([&] {
      return delegate->window()->windowHandle()->isExposed() && delegate->window()->isActiveWindow();
    }, 60);
  }
  CustomerMachine machine;
  ScriptedDialogs dialogs;
  std::unique_ptr<Delegate> delegate;
  bool shown = false;
};

std::string accessible(QWidget* widget, QAccessible::Text kind) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face == nullptr ? "(none)" : face->text(kind).toStdString();
}

TEST(WindowScreen, ReturnPressesTheStartButtonWhichHasTheFocus) {
  ShownWindow window;
  ASSERT_TRUE(window.shown);
  QPushButton& button = *window.delegate->button();
  EXPECT_TRUE(button.isDefault());
  EXPECT_TRUE(waitUntil([&] { return button.hasFocus(); }, 10));
  screenshot("window-focus.png");
  QTest::keyClick(window.delegate->window()->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(window.dialogs.events,
            std::vector<std::string>{"choose: " + expectedStartDirectory(window.machine.home) + " | " + chooserMessage});
}

TEST(WindowScreen, ACloseRefusedDuringARunSaysWhyAndTheWindowStaysUp) {
  Gate paused;
  ShownWindow window([&](ShellEnvironment& environment) { environment.engine.freeSpace = noRoomAfter(paused); });
  OpenAtExit opener{paused};  // after the window, which waits for its run
  ASSERT_TRUE(window.shown);
  QWidget& shell = *window.delegate->window();
  QLabel& notice = *window.delegate->closeNotice();
  EXPECT_FALSE(notice.isVisible());

  // Minimised as a window manager would: it comes back.
  shell.showMinimized();
  EXPECT_TRUE(waitUntil([&] { return !shell.isMinimized() && shell.isVisible(); }, 10));

  EXPECT_TRUE(waitUntil([&] { return shell.isActiveWindow(); }, 10));
  window.dialogs.choices.push_back(window.machine.application);
  window.delegate->button()->click();
  ASSERT_TRUE(waitUntil([&] { return paused.reached() || !window.delegate->running(); }, 120));
  ASSERT_TRUE(window.delegate->running());
  EXPECT_FALSE(notice.isVisible()) << "nothing to say before a close is asked";
  shell.close();
  EXPECT_TRUE(shell.isVisible());
  EXPECT_TRUE(notice.isVisible());
  EXPECT_EQ(notice.text().toStdString(), "修复进行中，完成前不能关闭窗口。");
  // Below the button, inside the window, the whole sentence on its line.
  EXPECT_TRUE(shell.rect().contains(notice.geometry()));
  EXPECT_GT(notice.geometry().top(), window.delegate->button()->geometry().bottom());
  EXPECT_LE(notice.fontMetrics().horizontalAdvance(notice.text()), notice.width());
  screenshot("window-close-refused.png");

  paused.open();
  ASSERT_TRUE(waitUntil([&] { return !window.delegate->running(); }, 120));
  EXPECT_FALSE(notice.isVisible()) << "the run has ended: the window may close";
  // The window's focus is on the button again, for Return once the window is active.
  EXPECT_EQ(shell.focusWidget(), window.delegate->button());
}

TEST(WindowScreen, EveryPartHasANameAndSaysWhatItShows) {
  Gate paused;
  ShownWindow window([&](ShellEnvironment& environment) { environment.engine.freeSpace = noRoomAfter(paused); });
  OpenAtExit opener{paused};  // after the window, which waits for its run
  ASSERT_TRUE(window.shown);
  Delegate& delegate = *window.delegate;
  EXPECT_EQ(accessible(delegate.label(), QAccessible::Name), "修复状态");
  EXPECT_EQ(accessible(delegate.label(), QAccessible::Description), introduction);
  EXPECT_EQ(accessible(delegate.button(), QAccessible::Name), "一键备份、修复并更新");
  EXPECT_EQ(accessible(delegate.button(), QAccessible::Description), "自动备份应用和本机数据，然后修复并升级到 21.8.3。");
  EXPECT_EQ(accessible(delegate.progressBar(), QAccessible::Name), "修复进度");
  EXPECT_EQ(accessible(delegate.progressLine(), QAccessible::Name), "进度详情");

  window.dialogs.choices.push_back(window.machine.application);
  delegate.button()->click();
  ASSERT_TRUE(waitUntil([&] { return paused.reached() || !delegate.running(); }, 120));
  waitUntil([&] { return !delegate.progressLine()->text().isEmpty(); }, 10);
  // Mid-run: the stage in the label's description, the progress in the bar's and the line's.
  EXPECT_EQ(accessible(delegate.label(), QAccessible::Description), delegate.label()->text().toStdString());
  const QProgressBar& bar = *delegate.progressBar();
  EXPECT_EQ(accessible(delegate.progressBar(), QAccessible::Description),
            "已完成 " + std::to_string((bar.value() - bar.minimum()) * 100 / (bar.maximum() - bar.minimum())) + "%。");
  EXPECT_EQ(accessible(delegate.progressLine(), QAccessible::Description), delegate.progressLine()->text().toStdString());
  EXPECT_FALSE(delegate.progressLine()->text().isEmpty());
  paused.open();
  ASSERT_TRUE(waitUntil([&] { return !delegate.running(); }, 120));
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// A second run that reuses the package the first one downloaded (the first stopped for want of
// room beside the application): the line naming the earlier run is wider than the window, and
// gives way in its middle, its stage and its figures whole; the whole line is its description.
// Screenshot: artifacts/shell/window-reuse-line.png.
TEST(WindowScreen, ALineWiderThanTheWindowGivesWayInItsMiddle) {
  PackageServer packages(samplePackages());
  Gate paused;
  auto runs = std::make_shared<int>(0);
  std::string applications;
  ShownWindow window([&](ShellEnvironment& environment) {
    environment.engine.download.publicBase = packages.publicBase();
    environment.engine.phaseBegins = [runs, paused](const std::string& phase) {
      if (phase == "preflight") ++*runs;
      if (phase == "staging" && *runs == 2) paused.pass();
    };
    environment.engine.freeSpace = [runs, &applications](const std::string& path) -> int64_t {
      if (*runs == 1 && path.starts_with(applications)) return 0;
      return platform::freeSpace(path);
    };
  });
  OpenAtExit opener{paused};  // after the window, which waits for its run
  applications = window.machine.home + "/Applications";
  ASSERT_TRUE(window.shown);
  Delegate& delegate = *window.delegate;
  // The line as it stands right after the first report of the reuse, and a picture of the
  // window at that moment (drawn at once: the next reports follow closely).
  std::string whole, shown, description;
  bool fits = false, wider = false;
  QObject::connect(&delegate, &Delegate::progressShown, [&](const Progress& p) {
    if (p.reusedFrom.empty() || !whole.empty()) return;
    const QLabel& line = *delegate.progressLine();
    whole = stagedProgressLine(p);
    shown = line.text().toStdString();
    description = accessible(delegate.progressLine(), QAccessible::Description);
    fits = line.fontMetrics().horizontalAdvance(line.text()) <= line.width();
    wider = line.fontMetrics().horizontalAdvance(QString::fromStdString(whole)) > line.width();
    fs::create_directories(artifacts());
    delegate.window()->grab().save(QString::fromStdString(artifacts() + "/window-reuse-line.png"));
  });

  window.dialogs.choices = {window.machine.application, window.machine.application};
  delegate.button()->click();
  ASSERT_TRUE(waitUntil([&] { return !delegate.running(); }, 120));
  ASSERT_EQ(window.dialogs.events.size(), 2u);
  delegate.button()->click();
  // The reuse's reports are queued for this thread: the run may reach the gate before they are
  // shown.
  ASSERT_TRUE(waitUntil([&] { return (paused.reached() && !whole.empty()) || !delegate.running(); }, 120));
  ASSERT_TRUE(delegate.running()) << window.dialogs.events.back();
  ASSERT_FALSE(whole.empty()) << "the second run did not reuse the download";

  EXPECT_TRUE(wider) << whole;
  EXPECT_TRUE(fits) << shown;
  EXPECT_TRUE(shown.starts_with("下载并校验 · 正在复用 backup-")) << shown;
  const std::string figures = whole.substr(whole.find("的更新包："));
  EXPECT_TRUE(shown.ends_with(figures)) << "the figures are cut: " << shown;
  EXPECT_NE(shown.find("…"), std::string::npos) << shown;
  EXPECT_EQ(description, whole);
  paused.open();
  ASSERT_TRUE(waitUntil([&] { return !delegate.running(); }, 120));
}

}  // namespace
}  // namespace corvane::test
