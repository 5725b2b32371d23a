// corvane-update-recovery: the one-window repair tool. It takes no arguments and reads no
// configuration; everything it needs is built in.
#include <QApplication>
#include <QTimer>

#include "primitives/tools.h"
#include "shell/delegate.h"
#include "shell/qt_operator_dialogs.h"
#include "shell/toolkit_translation.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  corvane::installToolkitTranslation(app);

  corvane::QtOperatorDialogs dialogs;
  // The tools installed beside this program; found once, here, where the program starts.
  corvane::Delegate delegate(dialogs, corvane::ShellEnvironment(corvane::Tools::installed()));
  QTimer::singleShot(0, &delegate, &corvane::Delegate::launchFinished);
  app.exec();
  return 0;
}
