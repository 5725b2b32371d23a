// The application chooser on a real X server, driven with the keyboard and the mouse as an
// operator would: it can change no file of the customer's, by its context menu or by a key, and
// it guides the operator to the application. Screenshots: artifacts/shell/chooser-*.png.
#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/application_chooser.h"
#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The chooser, shown and active, in `directory`.
struct ShownChooser {
  explicit ShownChooser(const std::string& directory) : chooser(q(directory), q(chooserMessage)) {
    chooser.show();
    chooser.raise();
    chooser.activateWindow();
    shown = waitUntil([&] { return chooser.windowHandle()->isExposed() && chooser.isActiveWindow(); }, 30);
  }

  // The view that shows the folder's entries (list or details, whichever is on show).
  QAbstractItemView* view() const {
    for (QAbstractItemView* v : chooser.findChildren<QAbstractItemView*>()) {
      if ((v->objectName() == "listView" || v->objectName() == "treeView") && v->isVisible()) return v;
    }
    return nullptr;
  }

  // The view's index of `path` once the model has read its folder; invalid if it never shows.
  QModelIndex indexOf(const std::string& path) const {
    auto* files = chooser.findChild<QFileSystemModel*>();
    QModelIndex index;
    waitUntil([&] {
      const QModelIndex source = files->index(q(path));
      index = chooser.proxyModel()->mapFromSource(source);
      return index.isValid() && view() != nullptr && view()->visualRect(index).isValid() &&
             !view()->visualRect(index).isEmpty();
    }, 30);
    return index;
  }

  // Selects `path` in the view, as a click on it does, and gives the view the focus.
  void selectInView(const std::string& path) {
    const QModelIndex index = indexOf(path);
    ASSERT_TRUE(index.isValid()) << path << " is not shown";
    QAbstractItemView* v = view();
    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, v->visualRect(index).center());
    v->setFocus();
    ASSERT_TRUE(waitUntil([&] { return v->hasFocus(); }, 10));
  }

  ApplicationChooser chooser;
  bool shown = false;
};

// Answers every confirmation the toolkit asks while it is up with 是 (yes), as the operator in
// the report did; counts them.
struct ConfirmEverything {
  ConfirmEverything() {
    timer.setInterval(20);
    timer.callOnTimeout([this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ++asked;
        if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
          yes->click();
        } else {
          box->accept();
        }
      }
    });
    timer.start();
  }
  QTimer timer;
  int asked = 0;
};

// Finishes an edit of a name the toolkit may have begun (a rename, a new folder's name) with a
// new name and Return, as the operator would type it.
// The editor of a name open in `view`, if any.
QLineEdit* nameEditor(const QAbstractItemView& view) {
  for (QLineEdit* editor : view.viewport()->findChildren<QLineEdit*>()) {
    if (editor->isVisible()) return editor;
  }
  return nullptr;
}

void typeNameIfEditing(QAbstractItemView& view) {
  QCoreApplication::processEvents();
  QLineEdit* editor = nameEditor(view);
  if (editor == nullptr) return;
  editor->selectAll();
  QTest::keyClicks(editor, "Renamed");
  QTest::keyClick(editor, Qt::Key_Return);
  QCoreApplication::processEvents();
}

// What a right-click on `path` in the view offers: the popup menu's enabled actions, by the
// toolkit's object name; the menu is photographed as `picture` and closed.
std::vector<std::string> contextMenuOn(ShownChooser& shown, const std::string& path,
                                       const std::string& picture, const std::string& choose) {
  const QModelIndex index = shown.indexOf(path);
  QAbstractItemView* view = shown.view();
  if (!index.isValid() || view == nullptr) {
    ADD_FAILURE() << path << " is not shown";
    return {};
  }
  // The toolkit runs the menu's own event loop: it is read and answered from there.
  std::vector<std::string> enabled;
  bool seen = false;
  QTimer hands;
  hands.setInterval(20);
  hands.callOnTimeout([&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr || seen) return;
    seen = true;
    hands.stop();
    screenshot(picture);
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions()) {
      if (action->isSeparator() || !action->isVisible()) continue;
      if (action->isEnabled()) enabled.push_back(action->objectName().toStdString());
      if (action->objectName().toStdString() == choose) chosen = action;
    }
    // Clicked where the operator would click it, enabled or not.
    if (chosen != nullptr) QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
    if (menu->isVisible()) menu->close();
  });
  hands.start();
  // The right button through the window system's path, so that the toolkit makes the context
  // menu event itself.
  const QPoint at = view->viewport()->mapTo(&shown.chooser, view->visualRect(index).center());
  QTest::mouseClick(shown.chooser.windowHandle(), Qt::RightButton, {}, at);
  if (!seen) ADD_FAILURE() << "no context menu on " << path;
  typeNameIfEditing(*view);
  return enabled;
}

TEST(ChooserScreen, NoKeyNorContextMenuChangesAFileOfTheCustomers) {
  CustomerMachine machine;
  const std::string applications = machine.home + "/Applications";
  const std::string support = machine.home + "/Library/Application Support";
  makeDirs(applications + "/Folder");
  const auto trees = [&] { return treeSnapshot(machine.home); };
  const std::string before = trees();
  const auto changed = [&] { return treeDifference(before, trees()); };
  ConfirmEverything confirm;

  // What the toolkit's menu may still offer on an entry: nothing that writes.
  const std::vector<std::string> harmless = {"qt_show_hidden_action"};
  struct Target {
    std::string folder, entry, name;
  };
  for (const Target& target : std::vector<Target>{{applications, machine.application, "bundle"},
                                                  {support, machine.data, "folder"}}) {
    SCOPED_TRACE(target.name);
    ShownChooser shown(target.folder);
    ASSERT_TRUE(shown.shown);
    QAbstractItemView* view = shown.view();
    ASSERT_NE(view, nullptr);

    // The keys: Delete (then 是), and F2, which begins a rename where the name may be edited.
    for (const Qt::Key key : {Qt::Key_Delete, Qt::Key_F2}) {
      shown.selectInView(target.entry);
      QTest::keyClick(view, key);
      typeNameIfEditing(*view);
      EXPECT_EQ(nameEditor(*view), nullptr) << "key " << key;
      EXPECT_EQ(changed(), "") << "key " << key;
    }
    // The context menu on the selected entry, each of its writing actions chosen in turn.
    for (const std::string choose : {"qt_delete_action", "qt_rename_action", "qt_new_folder_action"}) {
      shown.selectInView(target.entry);
      const std::vector<std::string> enabled =
          contextMenuOn(shown, target.entry, "chooser-context-menu-" + target.name + ".png", choose);
      EXPECT_EQ(enabled, harmless) << choose;
      EXPECT_EQ(changed(), "") << choose;
    }
    // The new folder button, and its shortcut.
    if (auto* button = shown.chooser.findChild<QToolButton*>("newFolderButton")) {
      EXPECT_FALSE(button->isVisible() && button->isEnabled());
      if (button->isVisible()) QTest::mouseClick(button, Qt::LeftButton);
      typeNameIfEditing(*view);
    }
    shown.selectInView(target.entry);
    QTest::keyClick(view, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    typeNameIfEditing(*view);
    EXPECT_EQ(changed(), "") << "new folder";
    shown.chooser.reject();
  }
  EXPECT_EQ(confirm.asked, 0) << "a confirmation was asked for a change";
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

const std::string folderHint =
    "这是一个普通文件夹，不是应用程序包。请选择名称以 .app 结尾的应用程序包，或双击打开这个文件夹。";
const std::string missingHint = "这个位置不存在。请选择名称以 .app 结尾的应用程序包。";

// The chooser's words and keys as an operator meets them: it asks for an application, a folder
// once entered has nothing chosen in it and its list has the keys (so that Return does not
// cancel), a place is said to be missing only when 选择 is pressed, and the rows below the hint
// never move. Screenshots: artifacts/shell/chooser-*.png.
TEST(ChooserScreen, AsksForAnApplicationAndAFolderEnteredHasTheKeys) {
  CustomerMachine machine;
  const std::string applications = machine.home + "/Applications";
  makeDirs(applications + "/Folder");
  ShownChooser shown(machine.home);
  ASSERT_TRUE(shown.shown);
  ApplicationChooser& chooser = shown.chooser;
  auto* field = chooser.findChild<QLineEdit*>("fileNameEdit");
  auto* fieldLabel = chooser.findChild<QLabel*>("fileNameLabel");
  auto* kinds = chooser.findChild<QComboBox*>("fileTypeCombo");
  auto* buttons = chooser.findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_TRUE(field && fieldLabel && kinds && buttons);
  QPushButton* choose = buttons->button(QDialogButtonBox::Open);
  ASSERT_NE(choose, nullptr);
  EXPECT_EQ(fieldLabel->text().toStdString(), "应用程序：");
  ASSERT_EQ(kinds->count(), 1);
  EXPECT_EQ(kinds->itemText(0).toStdString(), "应用程序 (*.app)");
  const QRect buttonsAt = buttons->geometry();
  const auto directory = [&] { return chooser.directory().absolutePath().toStdString(); };
  const auto focusIsOnTheList = [&] {
    return waitUntil([&] { return QApplication::focusWidget() == shown.view(); }, 10);
  };

  // A folder's name typed and 选择 pressed: the folder is entered with nothing chosen in it.
  field->setFocus();
  QTest::keyClicks(field, "Applications");
  EXPECT_EQ(chooser.hint()->text().toStdString(), folderHint);
  screenshot("chooser-folder-typed.png");
  EXPECT_EQ(buttons->geometry(), buttonsAt) << "the hint's line moved the buttons";
  QTest::mouseClick(choose, Qt::LeftButton);
  EXPECT_EQ(directory(), applications);
  ASSERT_TRUE(shown.indexOf(machine.application).isValid());
  screenshot("chooser-folder-entered.png");
  EXPECT_EQ(field->text().toStdString(), "");
  EXPECT_EQ(chooser.hint()->text().toStdString(), "");
  EXPECT_TRUE(field->completer() == nullptr || !field->completer()->popup()->isVisible())
      << "the names of the folder left are still offered";
  EXPECT_TRUE(focusIsOnTheList()) << "the focus is on "
                                  << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  // Return with the list's keys does not cancel the chooser.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(chooser.isVisible());

  // The bundle selected, then the folder above entered: nothing is chosen there.
  shown.selectInView(machine.application);
  EXPECT_EQ(field->text().toStdString(), "Corvane.app");
  auto* up = chooser.findChild<QToolButton*>("toParentButton");
  ASSERT_NE(up, nullptr);
  QTest::mouseClick(up, Qt::LeftButton);
  EXPECT_EQ(directory(), machine.home);
  EXPECT_EQ(field->text().toStdString(), "");
  EXPECT_EQ(chooser.hint()->text().toStdString(), "");
  EXPECT_TRUE(focusIsOnTheList());

  // A folder selected, then the one before entered again through the history: the same.
  shown.selectInView(applications);
  EXPECT_EQ(field->text().toStdString(), "Applications");
  auto* back = chooser.findChild<QToolButton*>("backButton");
  ASSERT_NE(back, nullptr);
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(directory(), applications);
  EXPECT_EQ(field->text().toStdString(), "");
  EXPECT_EQ(chooser.hint()->text().toStdString(), "");
  EXPECT_TRUE(focusIsOnTheList());

  // A name being typed is not yet missing; 选择 says it is.
  field->setFocus();
  QTest::keyClicks(field, "Corv");
  screenshot("chooser-name-typed.png");
  EXPECT_EQ(chooser.hint()->text().toStdString(), "");
  QTest::mouseClick(choose, Qt::LeftButton);
  EXPECT_TRUE(chooser.isVisible());
  EXPECT_EQ(chooser.hint()->text().toStdString(), missingHint);
  screenshot("chooser-missing.png");
  EXPECT_EQ(buttons->geometry(), buttonsAt) << "the hint's line moved the buttons";
  chooser.reject();
}

}  // namespace
}  // namespace corvane::test
