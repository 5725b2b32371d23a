// What the tests on a real X server share: an Xvfb of their own and screenshots of it, left in
// <build>/artifacts/shell/ for a person to look at. No window manager runs, so the pictures show
// the windows' contents without title bars.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <QApplication>

#include "tests/support/temp_tree.h"

namespace corvane::test {

// The directory the screenshots go to.
std::string artifacts();

// An Xvfb server on a display number it picks itself; stopped at destruction. Throws
// std::runtime_error when it cannot be started or does not come up within 30 seconds.
class XServer {
 public:
  XServer();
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
  explicit XApplication(const std::string& name);
  const XServer& server() const { return server_; }

 private:
  XServer server_;
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> application_;
};

// Lets the window system draw what is pending, then saves the whole screen as
// artifacts()/`name`. Needs the application object; fails the test when the file cannot be
// written.
void screenshot(const std::string& name);

}  // namespace corvane::test
