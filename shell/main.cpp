// corvane-update-recovery: the one-window repair tool. It takes no arguments and reads no
// configuration; everything it needs is built in.
#include <QApplication>
#include <QTimer>

#include "shell/delegate.h"
#include "shell/qt_operator_dialogs.h"
#include "shell/toolkit_translation.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  corvane::installToolkitTranslation(app);

  corvane::QtOperatorDialogs dialogs;
  corvane::Delegate delegate(dialogs);
  QTimer::singleShot(0, &delegate, &corvane::Delegate::launchFinished);
  app.exec();
  return 0;
}
