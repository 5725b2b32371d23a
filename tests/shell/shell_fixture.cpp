/*
 * Gives the shell tests a scripted operator, an environment in which no application counts as
 * running, and a gate between two threads. A test fills the script, builds a delegate over it,
 * clicks the button and then turns the event loop in waitUntil, while a run may be blocked in a
 * gate until the test opens it. Gate copies share one mutex-guarded state, so a callback can hold
 * its own copy. The dialog script has no lock of its own.
 */
#include "tests/shell/shell_fixture.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>

#include <gtest/gtest.h>
#include <ostream>

#include "common/settings.h"

namespace corvane::test {

void ScriptedDialogs::failure(const std::string& title, const std::string& informative) {
  // Recorded before the hook runs, so a hook that calls alerted() already gets true.
  events.push_back("failure: " + title + " | " + informative);
  if (duringAlert) duringAlert();
}

int ScriptedDialogs::success(const std::string& title, const std::string& informative,
                             const std::string& first, const std::string& second) {
  events.push_back("success: " + title + " | " + informative + " | " + first + " | " + second);
  if (duringAlert) duringAlert();
  return successAnswer;
}

std::optional<std::string> ScriptedDialogs::chooseApplication(const std::string& startDirectory,
                                                              const std::string& message) {
  events.push_back("choose: " + startDirectory + " | " + message);
  // With choices {nullopt, "/a"} the first call cancels, the second answers "/a", and later calls
  // cancel again.
  if (choices.empty()) return std::nullopt;
  std::optional<std::string> answer = choices.front();
  choices.pop_front();
  return answer;
}

void ScriptedDialogs::launch(const std::string& bundle) { events.push_back("launch: " + bundle); }

bool ScriptedDialogs::alerted() const {
  for (const std::string& event : events) {
    if (event.starts_with("failure: ") || event.starts_with("success: ")) return true;
  }
  return false;
}

Controls controlsOf(const Delegate& delegate) {
  return Controls{
      .button = delegate.button()->isEnabled(),
      .close = delegate.window()->windowFlags().testFlag(Qt::WindowCloseButtonHint),
      .label = delegate.label()->text().toStdString(),
  };
}

std::ostream& operator<<(std::ostream& out, const Controls& controls) {
  return out << "{button " << (controls.button ? "enabled" : "disabled") << ", close "
             << (controls.close ? "enabled" : "disabled") << ", label \"" << controls.label
             << "\"}";
}

Controls ready() { return Controls{.button = true, .close = true, .label = introduction}; }

ShellEnvironment quietMachine(const std::string& home) {
  ShellEnvironment environment(Tools::installed());
  // Captured by value, because the environment outlives the caller's argument.
  environment.homeDirectory = [home] { return home; };
  environment.ensureStopped = [] {};
  environment.isRunning = [](const std::string&) { return false; };
  environment.armMachine = [] { return false; };
  return environment;
}

std::string expectedStartDirectory(const std::string& home) {
  // Depends on the machine the test runs on: a missing /Applications, or a plain file of that
  // name, gives `home`.
  return std::filesystem::is_directory("/Applications") ? "/Applications" : home;
}

void writeInfoPlist(const std::string& bundle,
                    const std::vector<std::pair<std::string, std::string>>& members) {
  std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
  for (const auto& [key, value] : members) {
    // Keys and values go in unescaped, so they must hold none of XML's special characters.
    plist += "<key>" + key + "</key><string>" + value + "</string>\n";
  }
  writeFile(bundle + "/Contents/Info.plist", plist + "</dict></plist>\n");
}

struct Gate::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
};

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::pass() const {
  std::unique_lock lock(state_->mutex);
  state_->reached = true;
  // The predicate covers spurious wakeups and a gate opened before the run arrives: the wait then
  // returns at once. Nothing resets `open`, so later passes go straight through.
  state_->changed.wait(lock, [this] { return state_->open; });
}

bool Gate::reached() const {
  std::lock_guard lock(state_->mutex);
  return state_->reached;
}

void Gate::open() const {
  std::lock_guard lock(state_->mutex);
  state_->open = true;
  state_->changed.notify_all();
}

std::function<int64_t(const std::string& path)> noRoomAfter(const Gate& gate) {
  return [gate](const std::string&) -> int64_t {
    gate.pass();
    return 0;
  };
}

PackageServerOptions samplePackages(const std::string& mode) {
  PackageServerOptions options;
  options.root = buildPath("sample/packages");
  options.certificate = buildPath("pki/server.pem");
  options.key = buildPath("pki/server.key");
  options.mode = mode;
  return options;
}

void typeInto(ApplicationChooser& chooser, const std::string& path) {
  auto* field = chooser.findChild<QLineEdit*>("fileNameEdit");
  // A failed ASSERT returns from this function only; the caller's next statement still runs.
  ASSERT_NE(field, nullptr) << "the chooser has no file name field";
  field->setText(QString::fromStdString(path));
}

bool waitUntil(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tested before the deadline, so one that already holds succeeds even with zero
  // seconds. Call this on the thread whose events are to be handled.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // processEvents returns as soon as nothing is pending; the sleep keeps the loop from spinning.
    QThread::msleep(5);
  }
  return true;
}

}  // namespace corvane::test
