// The toolkit's own texts (an alert's dismiss button, the chooser's buttons) in the operator's
// language, as the desktop gives it.
#pragma once

#include <QLocale>

class QCoreApplication;

namespace corvane {

// Loads Qt's translation for the system locale, when there is one, and installs it for `app`,
// which owns it from then on. Main thread only, once the application object exists.
void installToolkitTranslation(QCoreApplication& app);

// The locale of the operator's first language, as the desktop lists them (LANGUAGE before the
// locale itself): the language the toolkit speaks, and so the one dates are written in beside
// it, also where the desktop's own locale is the neutral one. Any thread.
QLocale operatorLocale();

}  // namespace corvane
