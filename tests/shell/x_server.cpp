#include "tests/shell/x_server.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/engine/customer_machine.h"
#include "tests/shell/shell_fixture.h"

namespace corvane::test {

namespace fs = std::filesystem;

std::string artifacts() { return buildPath("artifacts/shell"); }

XServer::XServer(const std::string& screen) {
  const std::string displayFile = dir_ / "display";
  const std::string command = "Xvfb -displayfd 3 -screen 0 " + screen + " -nolisten tcp 3>'" +
                              displayFile + "' >'" + (dir_ / "log") + "' 2>&1 & echo $! >'" +
                              (dir_ / "pid") + "'";
  if (shell(command) != 0) throw std::runtime_error("cannot start Xvfb");
  pid_ = std::stoi(readFile(dir_ / "pid"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    const std::string text = fs::exists(displayFile) ? readFile(displayFile) : "";
    if (!text.empty() && text.back() == '\n') {
      display_ = ":" + text.substr(0, text.size() - 1);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGTERM);
      throw std::runtime_error("Xvfb did not come up: " + readFile(dir_ / "log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

XServer::~XServer() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

XApplication::XApplication(const std::string& name, const std::string& screen)
    : server_(screen), name_(name) {
  qputenv("DISPLAY", QByteArray::fromStdString(server_.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  argv_[0] = name_.data();
  application_ = std::make_unique<QApplication>(argc_, argv_);
}

OperatorHands::OperatorHands(std::function<void(ApplicationChooser&)> onChooser,
                             std::function<void(QMessageBox&)> onAlert) {
  timer_.setInterval(50);
  timer_.callOnTimeout([this, onChooser = std::move(onChooser), onAlert = std::move(onAlert)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* chooser = qobject_cast<ApplicationChooser*>(modal); chooser && !chose_) {
      // Set before the callback: an event loop run inside it could let the timer tick again on the
      // same chooser.
      chose_ = true;
      onChooser(*chooser);
    } else if (auto* alert = qobject_cast<QMessageBox*>(modal); alert && !alerted_) {
      alerted_ = true;
      onAlert(*alert);
    }
  });
  timer_.start();
}

ScreenRun::ScreenRun(const std::string& mode, const std::function<void(ShellEnvironment&)>& adjust)
    : ScreenRun(samplePackages(mode), adjust) {}

ScreenRun::ScreenRun(const PackageServerOptions& served, const std::function<void(ShellEnvironment&)>& adjust)
    : packages(served) {
  ShellEnvironment environment = quietMachine(machine.home);
  environment.engine.download.publicBase = packages.publicBase();
  if (adjust) adjust(environment);
  delegate = std::make_unique<Delegate>(dialogs, std::move(environment));
  delegate->launchFinished();
  shown = waitUntil([&] { return delegate->window()->windowHandle()->isExposed(); }, 60);
}

void screenshot(const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  waitUntil([&] { return std::chrono::steady_clock::now() > until; });
  fs::create_directories(artifacts());
  const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
  ASSERT_TRUE(picture.save(QString::fromStdString(artifacts() + "/" + name))) << name;
}

}  // namespace corvane::test
