#include "shell/application_chooser.h"

#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <vector>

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
  showMessage(message);
}

void ApplicationChooser::showMessage(const QString& message) {
  // The message leads the dialog, above its own rows: a window title alone goes unseen where
  // the window system draws no title bar.
  auto* grid = qobject_cast<QGridLayout*>(layout());
  if (grid == nullptr) return;
  struct Placed {
    QLayoutItem* item;
    int row, column, rowSpan, columnSpan;
  };
  std::vector<Placed> placed;
  while (grid->count() > 0) {
    Placed p{};
    grid->getItemPosition(0, &p.row, &p.column, &p.rowSpan, &p.columnSpan);
    p.item = grid->takeAt(0);
    placed.push_back(p);
  }
  const int columns = std::max(grid->columnCount(), 1);
  for (const Placed& p : placed) {
    grid->addItem(p.item, p.row + 1, p.column, p.rowSpan, p.columnSpan);
  }
  auto* label = new QLabel(message, this);
  label->setObjectName(QStringLiteral("messageLabel"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  grid->addWidget(label, 0, 0, 1, columns);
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
