#include "shell/application_chooser.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <vector>

#include "shell/toolkit_translation.h"

namespace corvane {

namespace {

const char* const folderHint =
    "这是一个普通文件夹，不是应用程序包。请选择名称以 .app 结尾的应用程序包，或双击打开这个文件夹。";
const char* const fileHint = "这是一个文件，不是应用程序包。请选择名称以 .app 结尾的应用程序包。";
const char* const missingHint = "这个位置不存在。请选择名称以 .app 结尾的应用程序包。";
const char* const nothingChosenHint = "请选择名称以 .app 结尾的应用程序包。";
// The field and its kind ask for an application, not for a folder.
const char* const fieldLabel = "应用程序：";
const char* const kindOfChoice = "应用程序 (*.app)";
// The hint's row keeps the height of this many lines, so that the rows below it never move.
constexpr int hintLines = 2;

// An application's icon: the desktop theme's, or else a drawn application tile, so that a
// bundle never looks like the folders around it.
QIcon applicationIcon() {
  QIcon themed = QIcon::fromTheme(QStringLiteral("application-x-executable"));
  if (!themed.isNull()) return themed;
  QIcon drawn;
  for (const int size : {16, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tile(size * 0.06, size * 0.06, size * 0.88, size * 0.88);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2f, 0x6f, 0xd6));
    painter.drawRoundedRect(tile, size * 0.2, size * 0.2);
    painter.setBrush(Qt::white);
    painter.drawEllipse(tile.center(), size * 0.22, size * 0.22);
    painter.end();
    drawn.addPixmap(pixmap);
  }
  return drawn;
}

// A name filter never applies to folders, so bundles cannot be singled out by one: this model
// hides every entry that is not a directory instead, and the choice is checked on accept. It
// gives bundles an application's icon.
class FoldersOnly : public QSortFilterProxyModel {
 public:
  explicit FoldersOnly(QObject* parent)
      : QSortFilterProxyModel(parent), bundleIcon_(applicationIcon()), locale_(operatorLocale()) {}

  // Bundles have an application's icon and are called applications; the kind and the date are
  // written in the operator's language (the file model's own are the system locale's, and its
  // word for a folder is not translated).
  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files == nullptr) return QSortFilterProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    const bool bundle = ApplicationChooser::choosable(files->filePath(source));
    if (role == Qt::DecorationRole && index.column() == 0 && bundle) return bundleIcon_;
    if (role == Qt::DisplayRole && index.column() == kindColumn) {
      return QString::fromUtf8(bundle ? "应用程序" : "文件夹");
    }
    if (role == Qt::DisplayRole && index.column() == dateColumn) {
      return locale_.toString(files->lastModified(source), QLocale::ShortFormat);
    }
    return QSortFilterProxyModel::data(index, role);
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    return files == nullptr || files->isDir(files->index(row, 0, parent));
  }

 private:
  // The file model's columns: name, size, kind, date modified.
  static constexpr int kindColumn = 2;
  static constexpr int dateColumn = 3;
  QIcon bundleIcon_;
  QLocale locale_;
};

}  // namespace

ApplicationChooser::ApplicationChooser(const QString& startDirectory, const QString& message,
                                       QWidget* parent)
    : QFileDialog(parent, message, startDirectory) {
  setOption(QFileDialog::DontUseNativeDialog, true);
  // Choosing changes no file: the dialog's rename, delete and new folder (by its menu, its keys
  // or its button) are off.
  setOption(QFileDialog::ReadOnly, true);
  setFileMode(QFileDialog::Directory);
  setAcceptMode(QFileDialog::AcceptOpen);
  setProxyModel(new FoldersOnly(this));
  setLabelText(QFileDialog::FileName, QString::fromUtf8(fieldLabel));
  // The kind list is fixed while folders are chosen; it names what is chosen here.
  if (auto* kinds = findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
    kinds->clear();
    kinds->addItem(QString::fromUtf8(kindOfChoice));
  }

  // An activated entry (double-click, Return) enters it in a plain file dialog, a bundle too:
  // here a bundle is chosen instead.
  for (QAbstractItemView* view : findChildren<QAbstractItemView*>()) {
    if (view->objectName() != QStringLiteral("listView") &&
        view->objectName() != QStringLiteral("treeView")) {
      continue;
    }
    disconnect(view, &QAbstractItemView::activated, this, nullptr);
    connect(view, &QAbstractItemView::activated, this, &ApplicationChooser::activate);
  }
  // Whatever way leads into a bundle (a typed path, the history, the folder list), the dialog
  // goes back to the folder that holds it, with the bundle selected. Queued: the model is in
  // the middle of changing its root when it says so.
  if (auto* files = findChild<QFileSystemModel*>()) {
    connect(files, &QFileSystemModel::rootPathChanged, this, &ApplicationChooser::leaveBundle,
            Qt::QueuedConnection);
  }

  if (auto* newFolder = findChild<QWidget*>(QStringLiteral("newFolderButton"))) newFolder->hide();
  // Whatever way a folder is entered (选择, a double-click, the history, going up, the sidebar),
  // nothing in it is chosen yet and the keys go on to its list.
  connect(this, &QFileDialog::directoryEntered, this, &ApplicationChooser::clearChoice);
  // Back and forward through the history enter a folder without saying so.
  for (const QString& name : {QStringLiteral("backButton"), QStringLiteral("forwardButton")}) {
    if (auto* button = findChild<QAbstractButton*>(name)) {
      connect(button, &QAbstractButton::clicked, this, &ApplicationChooser::clearChoice);
    }
  }

  setDirectory(startDirectory);
  showMessage(message);
  addHint();
}

void ApplicationChooser::showEvent(QShowEvent* event) {
  QFileDialog::showEvent(event);
  const QScreen* shown = screen();
  if (shown == nullptr) return;
  // The window system's frame, where there is one already, goes around the dialog's own size.
  const QRect available = shown->availableGeometry();
  const QSize frame = frameGeometry().size() - size();
  const QSize fitted = size().boundedTo(available.size() - frame).expandedTo(minimumSizeHint());
  if (fitted != size()) resize(fitted);
  // Wholly on the screen: moved in from any edge it crosses, its top-left edges first.
  QRect place(frameGeometry().topLeft(), fitted + frame);
  place.moveRight(std::min(place.right(), available.right()));
  place.moveBottom(std::min(place.bottom(), available.bottom()));
  place.moveLeft(std::max(place.left(), available.left()));
  place.moveTop(std::max(place.top(), available.top()));
  if (place.topLeft() != frameGeometry().topLeft()) move(place.topLeft());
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

void ApplicationChooser::addHint() {
  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("hintLabel"));
  hint_->setTextFormat(Qt::PlainText);
  hint_->setWordWrap(true);
  hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  hint_->setMinimumHeight(hint_->fontMetrics().lineSpacing() * hintLines);
  if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
    grid->addWidget(hint_, grid->rowCount(), 0, 1, std::max(grid->columnCount(), 1));
  }
  if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
    connect(edit, &QLineEdit::textChanged, this, &ApplicationChooser::updateHint);
  }
}

void ApplicationChooser::updateHint() {
  const auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  const QStringList chosen = selectedFiles();
  // Nothing typed or selected yet: nothing to explain.
  if ((edit != nullptr && edit->text().isEmpty()) || chosen.size() != 1) {
    hint_->clear();
    return;
  }
  // A name being typed does not exist yet: only 选择 says that a place is missing, so 选择
  // stays pressable (the dialog itself disables it for a name it cannot find, and accept()
  // decides what a press does).
  const QString hint = hintFor(chosen.front());
  hint_->setText(QFileInfo::exists(chosen.front()) ? hint : QString());
  if (auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
    if (QPushButton* choose = buttons->button(QDialogButtonBox::Open)) choose->setEnabled(true);
  }
}

void ApplicationChooser::clearChoice() {
  // Quietly: the dialog reads an empty field as the folder on show itself, selects it and
  // writes its name back.
  if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
    const QSignalBlocker quiet(edit);
    edit->clear();
    // The names it offered were those of the folder left.
    if (QCompleter* names = edit->completer(); names != nullptr && names->popup() != nullptr) {
      names->popup()->hide();
    }
  }
  hint_->clear();
  for (QAbstractItemView* view : findChildren<QAbstractItemView*>()) {
    if (view->objectName() != QStringLiteral("listView") &&
        view->objectName() != QStringLiteral("treeView")) {
      continue;
    }
    // Nothing selected, so that the dialog's buttons follow the empty field.
    if (view->selectionModel() != nullptr) view->selectionModel()->clear();
    if (view->isVisible()) view->setFocus(Qt::OtherFocusReason);
  }
}

bool ApplicationChooser::choosable(const QString& path) {
  const QFileInfo info(path);
  return info.isDir() && info.fileName().endsWith(QStringLiteral(".app")) &&
         info.fileName() != QStringLiteral(".app");
}

QString ApplicationChooser::hintFor(const QString& path) {
  const QFileInfo info(path);
  if (choosable(path)) return {};
  if (info.isDir()) return QString::fromUtf8(folderHint);
  if (info.exists()) return QString::fromUtf8(fileHint);
  return QString::fromUtf8(missingHint);
}

QString ApplicationChooser::enclosingBundle(const QString& path) {
  const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  const QStringList parts = full.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString prefix;
  for (qsizetype k = 0; k + 1 < parts.size(); ++k) {
    prefix += QLatin1Char('/') + parts[k];
    if (choosable(prefix)) return prefix;
  }
  return {};
}

void ApplicationChooser::accept() {
  const QStringList chosen = selectedFiles();
  if (chosen.size() != 1) return;
  const QString path = QDir::cleanPath(chosen.front());
  if (choosable(path)) {
    QFileDialog::accept();
  } else if (QFileInfo(path).isDir() &&
             QDir::cleanPath(QFileInfo(path).absoluteFilePath()) != directory().absolutePath()) {
    enter(path);
  } else {
    // The folder on show itself, a file or nothing at all: the dialog stays, and says why.
    const QString hint = hintFor(path);
    hint_->setText(QFileInfo(path).isDir() ? QString::fromUtf8(nothingChosenHint) : hint);
  }
}

void ApplicationChooser::activate(const QModelIndex& index) {
  const QString path = index.data(QFileSystemModel::FilePathRole).toString();
  if (choosable(path)) {
    select(path);
    accept();
  } else if (path.isEmpty() || QFileInfo(path).isDir()) {
    // As the plain dialog does: the folder (or the list of drives, for no path) is entered.
    enter(path);
  }
}

void ApplicationChooser::enter(const QString& directory) {
  setDirectory(directory);
  emit directoryEntered(directory);
}

void ApplicationChooser::select(const QString& bundle) {
  const QFileInfo info(bundle);
  if (directory().absolutePath() != info.absolutePath()) setDirectory(info.absolutePath());
  selectFile(bundle);
  // The file name field is the selection that accept() reads; a field with the focus is not
  // filled by selectFile.
  if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) edit->setText(info.fileName());
}

void ApplicationChooser::leaveBundle(const QString& directory) {
  const QString bundle = enclosingBundle(directory);
  if (bundle.isEmpty()) return;
  select(bundle);
}

}  // namespace corvane
