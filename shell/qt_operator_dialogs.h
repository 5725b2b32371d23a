// The operator's dialogs as the program shows them: QMessageBox alerts, the application chooser
// and a detached process for the launch.
#pragma once

#include "shell/operator_dialogs.h"

namespace corvane {

class QtOperatorDialogs : public OperatorDialogs {
 public:
  // Alerts and the chooser are modal and centred on the active window (on the screen when there
  // is none).
  void failure(const std::string& title, const std::string& informative) override;
  int success(const std::string& title, const std::string& informative, const std::string& first,
              const std::string& second) override;
  std::optional<std::string> chooseApplication(const std::string& startDirectory,
                                               const std::string& message) override;
  // Starts `bundle`/Contents/MacOS/<CFBundleExecutable of its Info.plist> detached, with this
  // process's environment and working directory. Starts nothing when the information cannot be
  // read, names no executable, or names one outside Contents/MacOS.
  void launch(const std::string& bundle) override;
};

}  // namespace corvane
