#include "demo/scripted_operator_dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QWindow>

#include <chrono>
#include <iostream>
#include <memory>

#include "common/settings.h"
#include "platform/running_apps.h"

namespace corvane::demo {

namespace {

// How long an alert stays on the screen before it is photographed, so that the display
// server has drawn it.
constexpr std::chrono::milliseconds settleTime(600);

// Prints a multi-line text with every line after the first indented under the first.
void printIndented(const std::string& label, const std::string& text) {
  std::string indented;
  for (char c : text) {
    indented += c;
    if (c == '\n') indented += "          ";
  }
  std::cout << label << indented << std::endl;
}

}  // namespace

ScriptedOperatorDialogs::ScriptedOperatorDialogs(std::string choice, Screenshots& screenshots,
                                                 std::function<void()> finished)
    : choice_(std::move(choice)), screenshots_(screenshots), finished_(std::move(finished)) {
  hand_.setInterval(50);
}

void ScriptedOperatorDialogs::failure(const std::string& title, const std::string& informative) {
  printIndented("[alert]   ", title + "\n" + informative);
  pressWhenShown("03-failure-alert", QString());
  real_.failure(title, informative);
  std::cout << "[answer]  dismissed" << std::endl;
  finish(Outcome::failed);
}

int ScriptedOperatorDialogs::success(const std::string& title, const std::string& informative,
                                     const std::string& first, const std::string& second) {
  printIndented("[alert]   ", title + "\n" + informative);
  std::cout << "          buttons: " << first << " | " << second << std::endl;
  pressWhenShown("03-success-alert", QString::fromStdString(first));
  const int answer = real_.success(title, informative, first, second);
  std::cout << "[answer]  " << (answer == 0 ? first : second) << std::endl;
  // The first button leads to the launch, which ends the flow; the second ends it here.
  if (answer != 0) finish(Outcome::succeeded);
  return answer;
}

std::optional<std::string> ScriptedOperatorDialogs::chooseApplication(
    const std::string& startDirectory, const std::string& message) {
  std::cout << "[chooser] " << message << "\n          starts in " << startDirectory
            << "\n[answer]  " << choice_ << std::endl;
  return choice_;
}

void ScriptedOperatorDialogs::launch(const std::string& bundle) {
  for (int pid : platform::runningApplications(corvaneID)) runningBeforeLaunch_.insert(pid);
  std::cout << "[open]    " << bundle << std::endl;
  real_.launch(bundle);
  finish(Outcome::succeeded);
}

void ScriptedOperatorDialogs::pressWhenShown(const QString& picture, const QString& button) {
  hand_.disconnect();
  auto shownSince = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  // The alert runs its own event loop; the hand works from inside it.
  QObject::connect(&hand_, &QTimer::timeout, &hand_, [this, picture, button, shownSince] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!alert || !alert->windowHandle() || !alert->windowHandle()->isExposed()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!*shownSince) *shownSince = now;
    if (now - **shownSince < settleTime) return;
    hand_.stop();
    screenshots_.screen(picture);
    const QList<QAbstractButton*> buttons = alert->buttons();
    for (QAbstractButton* candidate : buttons) {
      if (button.isEmpty() ? buttons.size() == 1 : candidate->text() == button) {
        candidate->click();
        return;
      }
    }
    std::cerr << "demo: the alert has no button " << button.toStdString() << "\n";
    alert->reject();
  });
  hand_.start();
}

void ScriptedOperatorDialogs::finish(Outcome outcome) {
  outcome_ = outcome;
  // Later, so that the flow's own call into these dialogs has returned first.
  QTimer::singleShot(0, [this] { finished_(); });
}

}  // namespace corvane::demo
