// The chooser and the window at scale 2 on a 1280 x 800 screen (640 x 400 in the toolkit's
// units): each lies wholly on the screen. Screenshots: artifacts/shell/scaled-*.png.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "shell/application_chooser.h"
#include "shell/toolkit_translation.h"
#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

TEST(ScaledScreen, ChooserAndWindowFitAScreenOf1280By800AtScale2) {
  setenv("QT_SCALE_FACTOR", "2", 1);
  setenv("LANGUAGE", "zh_CN", 1);
  setenv("LANG", "C.UTF-8", 1);
  XApplication screen("shell_scaled_screen_test", "1280x800x24");
  installToolkitTranslation(*QCoreApplication::instance());
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_EQ(available.size(), QSize(640, 400));

  TempDir home;
  ScriptedDialogs dialogs;
  Delegate delegate(dialogs, quietMachine(home.path()));
  delegate.launchFinished();
  ASSERT_TRUE(waitUntil([&] { return delegate.window()->windowHandle()->isExposed(); }, 60));
  screenshot("scaled-window.png");
  EXPECT_TRUE(available.contains(delegate.window()->frameGeometry())) << "the window lies off the screen";

  ApplicationChooser chooser(QString::fromStdString(home.path()), QString::fromStdString(chooserMessage),
                             delegate.window());
  chooser.open();
  ASSERT_TRUE(waitUntil([&] { return chooser.windowHandle() && chooser.windowHandle()->isExposed(); }, 60));
  screenshot("scaled-chooser.png");
  const QRect at = chooser.frameGeometry();
  EXPECT_TRUE(available.contains(at)) << "the chooser lies at " << at.x() << "," << at.y() << " "
                                      << at.width() << "x" << at.height();
  chooser.reject();
}

}  // namespace
}  // namespace corvane::test
