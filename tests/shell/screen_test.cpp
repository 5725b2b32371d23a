// The real window on a real X server: the test starts Xvfb, runs a whole repair of the sample
// customer machine through the program's own dialogs, and leaves screenshots of each stage in
// <build>/artifacts/shell/ for a person to look at.
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "shell/application_chooser.h"
#include "shell/qt_operator_dialogs.h"
#include "tests/server/package_server.h"
#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

TEST(Screen, WholeRepairThroughTheRealDialogs) {
  XApplication screen("shell_screen_test");
  CustomerMachine machine;
  PackageServer packages(samplePackages());
  ShellEnvironment environment(Tools::installed());  // the real machine, but the customer's home and the test server
  environment.homeDirectory = [&] { return machine.home; };
  environment.engine.download.publicBase = packages.publicBase();
  // The run pauses where its package phase begins until the window has been photographed.
  Gate photographed;
  environment.engine.phaseBegins = [photographed](const std::string& phase) {
    if (phase == "package") photographed.pass();
  };
  QtOperatorDialogs dialogs;
  std::vector<std::string> statuses;
  Delegate delegate(dialogs, std::move(environment));
  OpenAtExit opener{photographed};
  QObject::connect(&delegate, &Delegate::statusShown,
                   [&](const QString& text) { statuses.push_back(text.toStdString()); });

  delegate.launchFinished();
  ASSERT_TRUE(waitUntil([&] { return delegate.window()->windowHandle()->isExposed(); }, 60));
  screenshot("window-before.png");

  // The operator's part, done from the dialogs' own event loops.
  std::string alertText;
  OperatorHands hands(
      [&](ApplicationChooser& chooser) {
        screenshot("chooser.png");
        typeInto(chooser, machine.application);
        chooser.accept();
      },
      [&](QMessageBox& alert) {
        alertText = (alert.text() + " | " + alert.informativeText()).toStdString();
        screenshot("success-alert.png");
        // The success alert is answered with its second button; a failure alert (its one
        // button) is dismissed too, so that a failed run ends the test instead of holding it.
        const QList<QAbstractButton*> buttons = alert.buttons();
        for (QAbstractButton* button : buttons) {
          if (button->text() == "稍后打开" || buttons.size() == 1) button->click();
        }
      });

  delegate.button()->click();
  ASSERT_TRUE(hands.chose()) << "the chooser did not come up";
  // A run that fails before the gate ends the wait too.
  ASSERT_TRUE(waitUntil([&] {
    return (photographed.reached() && statuses.size() == 2) || !delegate.running();
  }));
  ASSERT_TRUE(photographed.reached()) << alertText;
  screenshot("window-running.png");
  photographed.open();
  ASSERT_TRUE(waitUntil([&] { return hands.alerted() && !delegate.running(); }));
  hands.stop();
  screenshot("window-after.png");

  EXPECT_TRUE(alertText.starts_with(successTitle + " | " + successText + machine.backupRoot +
                                    "/backup-"))
      << alertText;
  EXPECT_EQ(statuses.size(), 4u);
  EXPECT_EQ(delegate.label()->text().toStdString(), statuses.back());
  EXPECT_FALSE(delegate.button()->isEnabled());
}

TEST(Screen, ProgramShowsItsWindow) {
  XServer server;
  TempDir home;
  const std::string program = buildPath("bin/corvane-update-recovery");
  const std::string pidFile = home / "pid";
  ASSERT_EQ(shell("cd '" + home.path() + "' && HOME='" + home.path() + "' DISPLAY=" +
                  server.display() + " QT_QPA_PLATFORM=xcb '" + program +
                  "' >program.log 2>&1 & echo $! >'" + pidFile + "'"),
            0);
  const pid_t pid = std::stoi(readFile(pidFile));
  const std::string tree = home / "tree";
  bool shown = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    // xwininfo prints the Chinese title only under a UTF-8 locale, whatever the caller's is.
    shell("LC_ALL=C.UTF-8 xwininfo -display " + server.display() + " -root -tree >'" + tree + "' 2>&1");
    shown = readFile(tree).find("Corvane 21.6 更新修复") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << readFile(tree);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::create_directories(artifacts());
  EXPECT_EQ(shell("import -display " + server.display() + " -window root '" + artifacts() +
                  "/program.png'"),
            0);
  EXPECT_NE(readFile(tree).find("620x300"), std::string::npos) << readFile(tree);
  kill(pid, SIGTERM);
}

}  // namespace
}  // namespace corvane::test
