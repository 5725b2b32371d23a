// The chooser of an application bundle: a non-native file dialog that shows folders only, so
// that the operator can move through the tree, and that closes only on a ".app" directory.
#pragma once

#include <QFileDialog>
#include <QString>

namespace corvane {

class ApplicationChooser : public QFileDialog {
  Q_OBJECT

 public:
  // Opens in `startDirectory` with `message` as the dialog's title and at its top. Main thread
  // only.
  ApplicationChooser(const QString& startDirectory, const QString& message,
                     QWidget* parent = nullptr);

  // Whether `path` may be chosen: an existing directory (a final link followed) whose name ends
  // in ".app". Any thread may call it.
  static bool choosable(const QString& path);

  // Closes the dialog with the selection when it is one choosable bundle. A plain folder is
  // opened instead, and anything else leaves the dialog as it is: the folder filter only hides
  // entries, while a typed path can name anything.
  void accept() override;

 private:
  void showMessage(const QString& message);
};

}  // namespace corvane
