// corvane-update-recovery: the one-window repair tool. It takes no arguments and reads no
// configuration; everything it needs is built in.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include "shell/delegate.h"
#include "shell/qt_operator_dialogs.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  // The toolkit's own button texts (the alerts' dismiss button, the chooser's) in the
  // operator's language, as the desktop gives them.
  QTranslator toolkitTexts;
  if (toolkitTexts.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(&toolkitTexts);
  }

  corvane::QtOperatorDialogs dialogs;
  corvane::Delegate delegate(dialogs);
  QTimer::singleShot(0, &delegate, &corvane::Delegate::launchFinished);
  app.exec();
  return 0;
}
