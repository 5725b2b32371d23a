// The window as launching leaves it: size, flags, title, texts, font, frames, placement, and
// the end of the program when it closes.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "tests/shell/shell_fixture.h"

namespace corvane::test {
namespace {

// Each test gets its own delegate, already launched on a quiet machine with an empty chooser
// script, so the tests can run in any order.
class Window : public testing::Test {
 protected:
  Window() : delegate(dialogs, quietMachine(home.path())) { delegate.launchFinished(); }

  // The order matters: the delegate's construction uses `home` and `dialogs`, and as the last
  // member it is destroyed first, while the dialogs it refers to still exist.
  TempDir home;
  ScriptedDialogs dialogs;
  Delegate delegate;
};

TEST_F(Window, FixedSizeTitledClosableNeitherResizableNorMinimisable) {
  const QWidget& window = *delegate.window();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.size(), QSize(620, 300));
  // Equal minimum and maximum sizes are what pin the window; the size alone would not.
  EXPECT_EQ(window.minimumSize(), QSize(620, 300));
  EXPECT_EQ(window.maximumSize(), QSize(620, 300));
  EXPECT_EQ(window.windowTitle().toStdString(), "Corvane 21.6 更新修复");
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::Window));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint)) << "only the hints given are offered";
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(controlsOf(delegate), ready());
}

TEST_F(Window, CentredOnTheScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QPoint offset = delegate.window()->geometry().center() - screen.center();
  // The length is |x| + |y|, so one pixel off on both axes still passes. QRect::center() rounds to
  // whole pixels: a 620-wide window at x = 90 and an 800-wide screen from 0 both give 399.
  EXPECT_LE(offset.manhattanLength(), 2) << "window centre off the screen's by " << offset.x()
                                         << ", " << offset.y();
}

TEST_F(Window, LabelHoldsTheWholeIntroductionAtItsPlace) {
  const QLabel& label = *delegate.label();
  // Checked first because geometry() is relative to the parent.
  EXPECT_EQ(label.parentWidget(), delegate.window());
  EXPECT_EQ(label.geometry(), QRect(28, 40, 560, 155));
  EXPECT_EQ(label.text().toStdString(), introduction);
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_TRUE(label.wordWrap());
  EXPECT_EQ(label.alignment(), Qt::AlignLeft | Qt::AlignTop);
  EXPECT_EQ(label.font().pixelSize(), 17);
  EXPECT_EQ(label.font().family(), QApplication::font().family());
  // Wrapped within its width, the text (with its empty line) fits the label's height.
  EXPECT_LE(label.heightForWidth(560), 155);
}

TEST_F(Window, ButtonAtItsPlaceStartsTheFlow) {
  const QPushButton& button = *delegate.button();
  EXPECT_EQ(button.parentWidget(), delegate.window());
  // Centred across the 620-pixel width: 175 + 270 + 175.
  EXPECT_EQ(button.geometry(), QRect(175, 220, 270, 45));
  EXPECT_EQ(button.text().toStdString(), "一键备份、修复并更新");

  delegate.button()->click();
  // The script is empty, so the chooser counts as cancelled and no alert follows. The event is
  // there as soon as click() returns, without waiting.
  EXPECT_EQ(dialogs.events, std::vector<std::string>{"choose: " + expectedStartDirectory(home.path()) +
                                                     " | " + chooserMessage});
}

TEST_F(Window, ClosingTheWindowEndsTheEventLoop) {
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
  // Queued so that the window closes inside exec(): a quit requested before the loop runs would
  // not end it.
  QTimer::singleShot(0, delegate.window(), &QWidget::close);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  // Should closing not end the loop, this ends it after 60 seconds with code 1, so the test fails
  // at the comparison with 0 instead of hanging.
  watchdog.callOnTimeout([] { QCoreApplication::exit(1); });
  watchdog.start(60'000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(delegate.window()->isVisible());
}

}  // namespace
}  // namespace corvane::test
