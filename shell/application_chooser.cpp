#include "shell/application_chooser.h"

#include <QFileInfo>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>

namespace corvane {

namespace {

// A name filter never applies to folders, so bundles cannot be singled out by one: this model
// hides every entry that is not a directory instead, and the choice is checked on accept.
class FoldersOnly : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    return files == nullptr || files->isDir(files->index(row, 0, parent));
  }
};

}  // namespace

ApplicationChooser::ApplicationChooser(const QString& startDirectory, const QString& message,
                                       QWidget* parent)
    : QFileDialog(parent, message, startDirectory) {
  setOption(QFileDialog::DontUseNativeDialog, true);
  setFileMode(QFileDialog::Directory);
  setAcceptMode(QFileDialog::AcceptOpen);
  setProxyModel(new FoldersOnly(this));
  setDirectory(startDirectory);
}

bool ApplicationChooser::choosable(const QString& path) {
  const QFileInfo info(path);
  return info.isDir() && info.fileName().endsWith(QStringLiteral(".app")) &&
         info.fileName() != QStringLiteral(".app");
}

void ApplicationChooser::accept() {
  const QStringList chosen = selectedFiles();
  if (chosen.size() != 1) return;
  if (choosable(chosen.front())) {
    QFileDialog::accept();
  } else if (QFileInfo(chosen.front()).isDir()) {
    setDirectory(chosen.front());
  }
}

}  // namespace corvane
