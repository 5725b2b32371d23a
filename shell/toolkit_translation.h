// The toolkit's own texts (an alert's dismiss button, the chooser's buttons) in the operator's
// language, as the desktop gives it.
#pragma once

class QCoreApplication;

namespace corvane {

// Loads Qt's translation for the system locale, when there is one, and installs it for `app`,
// which owns it from then on. Main thread only, once the application object exists.
void installToolkitTranslation(QCoreApplication& app);

}  // namespace corvane
