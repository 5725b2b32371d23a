// What the tests on a real X server share: an Xvfb of their own and screenshots of it, left in
// <build>/artifacts/shell/ for a person to look at. No window manager runs, so the pictures show
// the windows' contents without title bars.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "shell/application_chooser.h"
#include "shell/delegate.h"
#include "shell/qt_operator_dialogs.h"
#include "tests/engine/customer_machine.h"
#include "tests/server/package_server.h"

#include "tests/support/temp_tree.h"

namespace corvane::test {

// The directory the screenshots go to.
std::string artifacts();

// An Xvfb server on a display number it picks itself, its one screen `screen` (width x height x
// depth); stopped at destruction. Throws std::runtime_error when it cannot be started or does
// not come up within 30 seconds.
class XServer {
 public:
  explicit XServer(const std::string& screen = "1024x640x24");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

// An XServer of its own and the test's QApplication on it, through the xcb platform: DISPLAY
// and QT_QPA_PLATFORM are set in this process's environment. One per test process.
class XApplication {
 public:
  explicit XApplication(const std::string& name, const std::string& screen = "1024x640x24");
  const XServer& server() const { return server_; }

 private:
  XServer server_;
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> application_;
};

// The operator's hands on the screen: from the dialogs' own event loops, acts once on the first
// chooser that comes up and once on the first alert. Stops at destruction or at stop().
class OperatorHands {
 public:
  OperatorHands(std::function<void(ApplicationChooser&)> onChooser, std::function<void(QMessageBox&)> onAlert);
  bool chose() const { return chose_; }
  bool alerted() const { return alerted_; }
  void stop() { timer_.stop(); }

 private:
  QTimer timer_;
  bool chose_ = false;
  bool alerted_ = false;
};

// A run of the window against the test package server in `mode`, through the real dialogs:
// the customer's machine (nothing running, x86_64), its packages and the delegate, whose window
// is up once `shown` is true. `adjust` changes the engine's options before the delegate takes
// them.
struct ScreenRun {
  explicit ScreenRun(const std::string& mode, const std::function<void(ShellEnvironment&)>& adjust = {});
  // The same against a server started with `served`.
  explicit ScreenRun(const PackageServerOptions& served, const std::function<void(ShellEnvironment&)>& adjust = {});
  CustomerMachine machine;
  PackageServer packages;
  QtOperatorDialogs dialogs;
  std::unique_ptr<Delegate> delegate;
  bool shown = false;
};

// Lets the window system draw what is pending, then saves the whole screen as
// artifacts()/`name`. Needs the application object; fails the test when the file cannot be
// written.
void screenshot(const std::string& name);

}  // namespace corvane::test
