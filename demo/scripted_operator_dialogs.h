// The operator's part of the flow, played from a script: the chooser is answered with one
// bundle given in advance, and every alert with its first button. Each alert still comes up as
// the program shows it (QtOperatorDialogs), so that it can be photographed before its first
// button is pressed; the launch is the program's own. Every question and answer is printed on
// standard output. Main thread only.
#pragma once

#include <QTimer>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "demo/screenshots.h"
#include "shell/qt_operator_dialogs.h"

namespace corvane::demo {

class ScriptedOperatorDialogs : public OperatorDialogs {
 public:
  enum class Outcome { pending, failed, succeeded };

  // `choice` answers the chooser. `finished` runs once the flow has nothing more to show: after
  // a failure alert was dismissed, or after the launch that the success alert's first button
  // asks for. `screenshots` must outlive the dialogs.
  ScriptedOperatorDialogs(std::string choice, Screenshots& screenshots,
                          std::function<void()> finished);

  void failure(const std::string& title, const std::string& informative) override;
  int success(const std::string& title, const std::string& informative, const std::string& first,
              const std::string& second) override;
  std::optional<std::string> chooseApplication(const std::string& startDirectory,
                                               const std::string& message) override;
  void launch(const std::string& bundle) override;

  Outcome outcome() const { return outcome_; }
  // Processes of the target application that were running before the launch; whatever runs
  // with its identifier afterwards and is not among them was started by the launch.
  const std::set<int>& runningBeforeLaunch() const { return runningBeforeLaunch_; }

 private:
  // Arms the hand that photographs the next alert as `picture` once it is on the screen and
  // then presses its button titled `button` (its only button when `button` is empty).
  void pressWhenShown(const QString& picture, const QString& button);
  void finish(Outcome outcome);

  std::string choice_;
  Screenshots& screenshots_;
  std::function<void()> finished_;
  QtOperatorDialogs real_;
  QTimer hand_;
  Outcome outcome_ = Outcome::pending;
  std::set<int> runningBeforeLaunch_;
};

}  // namespace corvane::demo
