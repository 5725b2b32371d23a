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

#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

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
  OpenAtExit opener{paused};
  ShownWindow window([&](ShellEnvironment& environment) { environment.engine.freeSpace = noRoomAfter(paused); });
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
  OpenAtExit opener{paused};
  ShownWindow window([&](ShellEnvironment& environment) { environment.engine.freeSpace = noRoomAfter(paused); });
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
