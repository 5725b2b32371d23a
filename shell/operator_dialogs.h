// Everything the operator flow asks of the person at the machine, and the one thing it asks of
// the desktop: alerts, the application chooser and the launch of an application bundle. The
// program shows real dialogs (QtOperatorDialogs); tests answer from a script.
#pragma once

#include <optional>
#include <string>

namespace corvane {

class OperatorDialogs {
 public:
  virtual ~OperatorDialogs() = default;

  // A modal alert with `title` as its text, `informative` below it and the platform's single
  // dismiss button. Returns when the operator has dismissed it. Main thread only.
  virtual void failure(const std::string& title, const std::string& informative) = 0;

  // A modal alert with two buttons titled `first` and `second`, in that order. Returns 0 when
  // the operator chose the first button, 1 for the second (or any other way of dismissing it).
  // Main thread only.
  virtual int success(const std::string& title, const std::string& informative,
                      const std::string& first, const std::string& second) = 0;

  // A modal chooser that starts in `startDirectory`, shows `message` and accepts only an
  // existing directory whose name ends in ".app". Returns its path, or nothing when the operator
  // cancelled. Main thread only.
  virtual std::optional<std::string> chooseApplication(const std::string& startDirectory,
                                                       const std::string& message) = 0;

  // Starts the application of the bundle at `bundle` on its own, independent of this process.
  // Like a request to the desktop to open a bundle, its outcome is not reported back: a bundle
  // that cannot be read or started is left as it is. Main thread only.
  virtual void launch(const std::string& bundle) = 0;
};

}  // namespace corvane
