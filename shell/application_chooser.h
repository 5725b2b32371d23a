// The chooser of an application bundle: a non-native file dialog that shows folders only, so
// that the operator can move through the tree, and that closes only on a ".app" directory. A
// bundle is one item, as the desktop shows an application: it has an application's icon, a
// double-click (or Return) chooses it, and its inside is never browsed. A selection that cannot
// be chosen is explained in a line of the dialog itself.
#pragma once

#include <QFileDialog>
#include <QString>

class QLabel;
class QModelIndex;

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

  // The sentence that explains why `path` cannot be chosen (a plain folder, a file, nothing
  // there); empty when it can. Any thread may call it.
  static QString hintFor(const QString& path);

  // The outermost bundle that `path` lies inside (a directory named like one, links followed),
  // or empty when it lies inside none; a bundle itself does not lie inside itself. Any thread.
  static QString enclosingBundle(const QString& path);

  // Closes the dialog with the selection when it is one choosable bundle. A plain folder is
  // opened instead, and anything else leaves the dialog as it is, its hint saying why: the
  // folder filter only hides entries, while a typed path can name anything.
  void accept() override;

  // The hint's label, below the file name row; empty while the selection can be chosen, and
  // while a name being typed names nothing yet.
  QLabel* hint() const { return hint_; }

 protected:
  // Fits the dialog on its screen, smaller where it would run off it.
  void showEvent(QShowEvent* event) override;

 private:
  void showMessage(const QString& message);
  void addHint();
  void updateHint();
  // Empties the field and the hint and gives the keys to the folder's list.
  void clearChoice();
  void activate(const QModelIndex& index);
  // Shows `directory`, with nothing selected in it.
  void enter(const QString& directory);
  // Shows the folder that holds `bundle`, with the bundle selected.
  void select(const QString& bundle);
  void leaveBundle(const QString& directory);

  QLabel* hint_ = nullptr;
};

}  // namespace corvane
