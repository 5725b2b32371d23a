/*
 * Looks up the qtbase catalogue for the operator's first interface language, not the later ones,
 * and installs it only when it loads.
 */
#include "shell/toolkit_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace corvane {

void installToolkitTranslation(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  if (translator->load(operatorLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
  } else {
    delete translator;
  }
}

QLocale operatorLocale() {
  const QStringList languages = QLocale::system().uiLanguages();
  // An empty list has no front(), so the system locale itself stands in.
  return languages.isEmpty() ? QLocale::system() : QLocale(languages.front());
}

}  // namespace corvane
