// The program's own dialogs: the application chooser, the two alerts and the launcher, driven
// the way an operator would drive them.
#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QFileSystemModel>
#include <QFontInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "shell/application_chooser.h"
#include "shell/qt_operator_dialogs.h"
#include "tests/shell/shell_fixture.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// The dialogs speak QString and the fixture std::string; fromStdString reads UTF-8, which the
// Chinese hints and titles depend on.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Runs `act` on the modal dialog of type T once it is up (from the event loop that its exec()
// runs); fails the test when none comes.
template <typename T>
void whenModal(std::function<void(T&)> act) {
  // On the heap and without a parent, because whenModal returns long before the dialog comes up.
  // Both ending branches of the callback dispose of it.
  auto* timer = new QTimer;
  auto started = std::chrono::steady_clock::now();
  timer->setInterval(20);
  // Captures are copies since this frame is gone when the timer fires. Whatever `act` itself
  // captures by reference must outlive the call that shows the dialog.
  timer->callOnTimeout([timer, act, started] {
    // The cast gives null when nothing is modal and also when a modal widget of another type is
    // up; in both cases polling goes on until the time limit.
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      // deleteLater rather than delete: the timer owns the lambda that is running, and its
      // captures are still needed below.
      timer->deleteLater();
      // Stopped before `act` runs, since `act` may spin the event loop itself and another tick
      // would then run it a second time.
      timer->stop();
      act(*dialog);
    } else if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
      timer->deleteLater();
      timer->stop();
      ADD_FAILURE() << "no modal dialog came up";
      // A different modal dialog would keep the caller blocked in its exec(); closing it lets the
      // test end with the failure just recorded.
      if (QWidget* other = QApplication::activeModalWidget()) other->close();
    }
  });
  // The first tick needs a running event loop, so whenModal has to be called before the blocking
  // call that shows the dialog, not after it.
  timer->start();
}

// A tree to choose from: a bundle, a folder holding another bundle, a plain file, a file named
// like a bundle and a link to the bundle.
struct ChoiceTree {
  // Removed together with the tree, so paths built from it are good only as long as the ChoiceTree
  // lives.
  TempDir dir;
  ChoiceTree() {
    // No Info.plist is written into either bundle, so the chooser has to judge them by name and
    // kind alone.
    makeDirs(dir / "Corvane.app/Contents/Resources");
    makeDirs(dir / "Folder/Inner.app/Contents");
    writeFile(dir / "notes.txt", "x");
    writeFile(dir / "Fake.app", "a file, not a bundle");
    // The target comes first and the link second.
    makeSymlink(dir / "Corvane.app", dir / "Linked.app");
  }
};

TEST(ApplicationChooser, OnlyExistingAppDirectoriesAreChoosable) {
  ChoiceTree tree;
  // The rows take name and kind apart: Folder is a directory without the suffix, Fake.app has the
  // suffix but is a file, notes.txt has neither and Missing.app is only a name. A link counts as
  // what it points to.
  const std::vector<std::pair<std::string, bool>> rows = {
      {tree.dir / "Corvane.app", true},      {tree.dir / "Linked.app", true},
      {tree.dir / "Folder/Inner.app", true}, {tree.dir / "Folder", false},
      {tree.dir / "Fake.app", false},        {tree.dir / "notes.txt", false},
      {tree.dir / "Missing.app", false},     {tree.dir.path(), false},
  };
  for (const auto& [path, choosable] : rows) {
    EXPECT_EQ(ApplicationChooser::choosable(q(path)), choosable) << path;
  }
}

// These texts are compared in full with what the chooser shows, so a change of wording there has
// to be made here too. Only the folder hint offers the double click, as only a folder can be
// opened.
const std::string folderHint =
    "这是一个普通文件夹，不是应用程序包。请选择名称以 .app 结尾的应用程序包，或双击打开这个文件夹。";
const std::string fileHint = "这是一个文件，不是应用程序包。请选择名称以 .app 结尾的应用程序包。";
const std::string missingHint = "这个位置不存在。请选择名称以 .app 结尾的应用程序包。";

TEST(ApplicationChooser, HintsSayWhyAChoiceIsNotABundleAndBundlesHoldTheirInside) {
  ChoiceTree tree;
  // The link exists but its target does not. It must get the missing hint, not the file hint, so
  // existence is judged through the link.
  makeSymlink(tree.dir / "nowhere", tree.dir / "Dangling.app");
  // An empty hint means that the path can be chosen; the first two rows are the ones that the
  // choosable test accepts as well.
  const std::vector<std::pair<std::string, std::string>> hints = {
      {tree.dir / "Corvane.app", ""},           {tree.dir / "Linked.app", ""},
      {tree.dir / "Folder", folderHint},        {tree.dir.path(), folderHint},
      {tree.dir / "Fake.app", fileHint},        {tree.dir / "notes.txt", fileHint},
      {tree.dir / "Missing.app", missingHint},  {tree.dir / "Dangling.app", missingHint},
  };
  for (const auto& [path, hint] : hints) {
    EXPECT_EQ(ApplicationChooser::hintFor(q(path)).toStdString(), hint) << path;
  }
  // The answer is the bundle around a path, spelled as the path spells it: Linked.app/Contents
  // gives Linked.app, not the link's target. Contents/MacOS is not in the tree, so the inner part
  // need not exist, and a trailing slash or a ".." does not disturb the result. A bundle is not
  // inside itself, and Fake.app, being a file, encloses nothing; both give an empty string.
  const std::vector<std::pair<std::string, std::string>> enclosing = {
      {tree.dir / "Corvane.app/Contents", tree.dir / "Corvane.app"},
      {tree.dir / "Corvane.app/Contents/MacOS/", tree.dir / "Corvane.app"},
      {tree.dir / "Linked.app/Contents", tree.dir / "Linked.app"},
      {tree.dir / "Folder/Inner.app/Contents/../Contents", tree.dir / "Folder/Inner.app"},
      {tree.dir / "Corvane.app", ""},
      {tree.dir / "Folder", ""},
      {tree.dir / "Fake.app/x", ""},
  };
  for (const auto& [path, bundle] : enclosing) {
    EXPECT_EQ(ApplicationChooser::enclosingBundle(q(path)).toStdString(), bundle) << path;
  }
}

// The rows the chooser's view shows for `directory`, by name, once the model has read it.
std::map<std::string, QModelIndex> rowsShown(ApplicationChooser& chooser, const std::string& directory,
                                             std::size_t expected) {
  // The source model knows paths, while the proxy decides which rows are visible. A path is
  // therefore looked up in the first and mapped into the second.
  auto* files = chooser.findChild<QFileSystemModel*>();
  QAbstractProxyModel* shown = chooser.proxyModel();
  std::map<std::string, QModelIndex> rows;
  // An empty map makes the caller's own check of the rows fail, in place of a crash here.
  if (files == nullptr || shown == nullptr) return rows;
  // Rows arrive in the background, so every poll maps the root afresh and rebuilds the map;
  // indexes from an earlier pass may no longer be valid. The same holds for the returned ones,
  // which should be used before the chooser moves to another folder.
  waitUntil([&] {
    rows.clear();
    const QModelIndex root = shown->mapFromSource(files->index(q(directory)));
    for (int row = 0; row < shown->rowCount(root); ++row) {
      const QModelIndex index = shown->index(row, 0, root);
      rows[index.data().toString().toStdString()] = index;
    }
    // At least, not exactly: a surplus row ends the wait at once and shows up in the caller's
    // count.
    return rows.size() >= expected;
  }, 30);
  return rows;
}

TEST(ApplicationChooser, ABundleIsOneItemThatADoubleClickChooses) {
  ChoiceTree tree;
  ApplicationChooser chooser(q(tree.dir.path()), q(chooserMessage));
  chooser.open();
  // Three of the five entries are expected: the bundle, its link and the folder. Fake.app and
  // notes.txt are filtered out.
  auto rows = rowsShown(chooser, tree.dir.path(), 3);
  ASSERT_EQ(rows.size(), 3u);
  // Bundles look like applications, not like the folder beside them.
  const auto iconKey = [](const QModelIndex& index) {
    // QIcon has no comparison of its own, so the icons are drawn at 16 pixels and compared as
    // images.
    return index.data(Qt::DecorationRole).value<QIcon>().pixmap(16).toImage();
  };
  EXPECT_NE(iconKey(rows["Corvane.app"]), iconKey(rows["Folder"]));
  EXPECT_EQ(iconKey(rows["Corvane.app"]), iconKey(rows["Linked.app"]));

  // Qt's own file dialog gives its list this object name. Emitting the view's activated signal
  // stands for the double click, without depending on mouse positions or on the desktop's click
  // setting.
  auto* list = chooser.findChild<QAbstractItemView*>("listView");
  ASSERT_NE(list, nullptr);
  // A folder is entered, as in any file dialog.
  emit list->activated(rows["Folder"]);
  EXPECT_TRUE(chooser.isVisible());
  EXPECT_EQ(chooser.directory().absolutePath().toStdString(), tree.dir / "Folder");
  // Fetched again because the chooser now shows another folder, in which Inner.app is the one row.
  rows = rowsShown(chooser, tree.dir / "Folder", 1);
  ASSERT_EQ(rows.count("Inner.app"), 1u);
  // A bundle is chosen, never entered.
  emit list->activated(rows["Inner.app"]);
  EXPECT_FALSE(chooser.isVisible());
  EXPECT_EQ(chooser.result(), QDialog::Accepted);
  EXPECT_EQ(chooser.selectedFiles().join("|").toStdString(), tree.dir / "Folder/Inner.app");
}

TEST(ApplicationChooser, AWayIntoABundleLeadsBackToItsFolderWithTheBundleSelected) {
  ChoiceTree tree;
  ApplicationChooser chooser(q(tree.dir.path()), q(chooserMessage));
  chooser.open();
  // The folder on show set inside a bundle, as the history and the folder list do, or a path
  // into one typed and accepted.
  const std::vector<std::function<void()>> ways = {
      [&] { chooser.setDirectory(q(tree.dir / "Corvane.app/Contents")); },
      [&] {
        typeInto(chooser, tree.dir / "Corvane.app/Contents/Resources");
        chooser.accept();
      },
  };
  for (std::size_t k = 0; k < ways.size(); ++k) {
    // Each way starts from Folder. Without this the second would begin where the first ended, and
    // the check of the directory would pass even if nothing had moved.
    chooser.setDirectory(q(tree.dir / "Folder"));
    ways[k]();
    // Polled, which leaves room for the step back to happen from the event loop and not within the
    // call itself.
    EXPECT_TRUE(waitUntil([&] { return chooser.directory().absolutePath().toStdString() == tree.dir.path(); }, 30))
        << k << " left the chooser in " << chooser.directory().absolutePath().toStdString();
    EXPECT_EQ(chooser.selectedFiles().join("|").toStdString(), tree.dir / "Corvane.app") << k;
    EXPECT_TRUE(chooser.isVisible()) << k;
  }
}

TEST(ApplicationChooser, ShowsFoldersOnlyAndClosesOnlyOnABundle) {
  ChoiceTree tree;
  ApplicationChooser chooser(q(tree.dir.path()), q(chooserMessage));
  EXPECT_EQ(chooser.windowTitle().toStdString(), chooserMessage);
  const auto* message = chooser.findChild<QLabel*>("messageLabel");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text().toStdString(), chooserMessage);
  EXPECT_TRUE(chooser.testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(chooser.directory().absolutePath().toStdString(), tree.dir.path());
  chooser.open();

  // The folder model fills in the background; the view shows what the proxy lets through.
  auto* files = chooser.findChild<QFileSystemModel*>();
  ASSERT_NE(files, nullptr);
  QAbstractProxyModel* shown = chooser.proxyModel();
  ASSERT_NE(shown, nullptr);
  std::set<std::string> names;
  ASSERT_TRUE(waitUntil([&] {
    names.clear();
    const QModelIndex root = shown->mapFromSource(files->index(q(tree.dir.path())));
    for (int row = 0; row < shown->rowCount(root); ++row) {
      names.insert(shown->index(row, 0, root).data().toString().toStdString());
    }
    return names.size() >= 3;
  }, 30));
  EXPECT_EQ(names, (std::set<std::string>{"Corvane.app", "Folder", "Linked.app"}));

  // Each choice that is not a bundle is explained inside the chooser, which stays open.
  QLabel* hint = chooser.hint();
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text().toStdString(), "");
  typeInto(chooser, tree.dir / "Corvane.app");
  EXPECT_EQ(hint->text().toStdString(), "");
  // A place that does not exist is said to be missing only once 选择 is pressed: while its
  // name is being typed, it is only not there yet.
  struct Typed {
    std::string path, whileTyping, onAccept;
  };
  for (const auto& [typed, whileTyping, expected] : std::vector<Typed>{
           {tree.dir / "Fake.app", fileHint, fileHint},
           {tree.dir / "notes.txt", fileHint, fileHint},
           {tree.dir / "Corv", "", missingHint},
           {tree.dir / "Missing.app", "", missingHint}}) {
    typeInto(chooser, typed);
    EXPECT_EQ(hint->text().toStdString(), whileTyping) << typed;
    chooser.accept();
    EXPECT_TRUE(chooser.isVisible()) << typed;
    EXPECT_EQ(hint->text().toStdString(), expected) << typed;
  }
  EXPECT_TRUE(hint->isVisible());
  typeInto(chooser, tree.dir / "Folder");
  EXPECT_EQ(hint->text().toStdString(), folderHint);
  chooser.accept();
  EXPECT_TRUE(chooser.isVisible()) << "a plain folder is opened, not chosen";
  EXPECT_EQ(chooser.directory().absolutePath().toStdString(), tree.dir / "Folder");
  EXPECT_EQ(hint->text().toStdString(), "");
  // The folder on show, with nothing selected in it.
  typeInto(chooser, "");
  chooser.accept();
  EXPECT_TRUE(chooser.isVisible());
  EXPECT_EQ(hint->text().toStdString(), "请选择名称以 .app 结尾的应用程序包。");

  typeInto(chooser, tree.dir / "Folder/Inner.app");
  chooser.accept();
  EXPECT_FALSE(chooser.isVisible());
  EXPECT_EQ(chooser.result(), QDialog::Accepted);
  EXPECT_EQ(chooser.selectedFiles().join("|").toStdString(), tree.dir / "Folder/Inner.app");
}

TEST(QtOperatorDialogs, ChooserGivesTheAcceptedBundleOrNothing) {
  ChoiceTree tree;
  QtOperatorDialogs dialogs;
  // Set up before chooseApplication, which does not return until the dialog is closed; the
  // callback runs inside that call.
  whenModal<ApplicationChooser>([&](ApplicationChooser& chooser) {
    EXPECT_EQ(chooser.windowTitle().toStdString(), chooserMessage);
    EXPECT_EQ(chooser.directory().absolutePath().toStdString(), tree.dir.path());
    typeInto(chooser, tree.dir / "Corvane.app");
    chooser.accept();
  });
  EXPECT_EQ(dialogs.chooseApplication(tree.dir.path(), chooserMessage), tree.dir / "Corvane.app");

  // Cancelling gives no value at all, which is distinct from an empty path.
  whenModal<ApplicationChooser>([](ApplicationChooser& chooser) { chooser.reject(); });
  EXPECT_EQ(dialogs.chooseApplication(tree.dir.path(), chooserMessage), std::nullopt);
}

// Whether the alert shows `text` in a label that takes it as it stands: a path in a message may
// look like markup ("<b>", "&lt;"), which must neither be rendered nor turned into a link.
bool shownAsPlainText(const QMessageBox& alert, const std::string& text) {
  for (const QLabel* label : alert.findChildren<QLabel*>()) {
    // The format has to be checked as well as the text: a label that renders markup still returns
    // the raw string from text().
    if (label->text() == q(text)) return label->textFormat() == Qt::PlainText;
  }
  return false;
}

TEST(QtOperatorDialogs, AlertsShowPathsThatLookLikeMarkupAsTheyStand) {
  QtOperatorDialogs dialogs;
  // Holds a tag, escaped characters and a link, so each of the three would change visibly if the
  // text were treated as markup.
  const std::string path = "/home/x/<b>Shows</b> &lt;1&gt; <a href=\"https://example.com\">Corvane.app</a>";
  const std::string failureText = "无法读取“" + path + "”：没有那个文件或目录。" + failureSuffix;
  const std::string successInformative = successText + path;
  whenModal<QMessageBox>([&](QMessageBox& alert) {
    EXPECT_TRUE(shownAsPlainText(alert, failureTitle));
    EXPECT_TRUE(shownAsPlainText(alert, failureText));
    // The click ends the alert and lets failure() return; without it the test would stay blocked.
    alert.buttons().front()->click();
  });
  dialogs.failure(failureTitle, failureText);
  whenModal<QMessageBox>([&](QMessageBox& alert) {
    EXPECT_TRUE(shownAsPlainText(alert, successInformative));
    alert.reject();
  });
  dialogs.success(successTitle, successInformative, "打开Corvane", "稍后打开");
}

// The label that shows `text` in the alert.
const QLabel* labelShowing(const QMessageBox& alert, const std::string& text) {
  for (const QLabel* label : alert.findChildren<QLabel*>()) {
    if (label->text() == q(text)) return label;
  }
  return nullptr;
}

TEST(QtOperatorDialogs, FailureAlertHasTitleInformativeTextAndOneButton) {
  QtOperatorDialogs dialogs;
  // The expectations sit in a callback that does not run if failure() returns without an alert.
  // This flag makes that case fail.
  bool seen = false;
  whenModal<QMessageBox>([&](QMessageBox& alert) {
    seen = true;
    EXPECT_EQ(alert.text().toStdString(), failureTitle);
    // The title is set as the heading: bold and larger than the sentence below it.
    const QLabel* heading = labelShowing(alert, failureTitle);
    const QLabel* body = labelShowing(alert, seratoRunningMessage + failureSuffix);
    // The labels are tested for null before use, and the failure below is not a fatal one, so the
    // callback still reaches the click that closes the alert.
    if (heading != nullptr && body != nullptr) {
      EXPECT_TRUE(heading->font().bold());
      EXPECT_FALSE(body->font().bold());
      // QFontInfo gives the size really used; a font whose size was set in points reports -1 as
      // its own pixel size.
      EXPECT_GT(QFontInfo(heading->font()).pixelSize(), QFontInfo(body->font()).pixelSize());
    } else {
      ADD_FAILURE() << "the alert shows its title and text in labels of their own";
    }
    EXPECT_EQ(alert.informativeText().toStdString(), seratoRunningMessage + failureSuffix);
    EXPECT_EQ(alert.buttons().size(), 1);
    alert.buttons().front()->click();
  });
  dialogs.failure(failureTitle, seratoRunningMessage + failureSuffix);
  EXPECT_TRUE(seen);
}

TEST(QtOperatorDialogs, SuccessAlertReportsWhichButtonWasChosen) {
  QtOperatorDialogs dialogs;
  const std::string informative = successText + "/home/x/backup-1";
  // The result is the position of the label among the arguments: 0 for the first, 1 for the
  // second.
  for (const int choice : {0, 1}) {
    whenModal<QMessageBox>([&](QMessageBox& alert) {
      EXPECT_EQ(alert.text().toStdString(), successTitle);
      EXPECT_EQ(alert.informativeText().toStdString(), informative);
      const QList<QAbstractButton*> buttons = alert.buttons();
      ASSERT_EQ(buttons.size(), 2);
      // Compared as a set, because the order of buttons in a message box follows the desktop's
      // style. For the same reason the button to click is found by its text.
      std::set<std::string> titles;
      for (QAbstractButton* button : buttons) titles.insert(button->text().toStdString());
      EXPECT_EQ(titles, (std::set<std::string>{"打开Corvane", "稍后打开"}));
      for (QAbstractButton* button : buttons) {
        if (button->text() == (choice == 0 ? "打开Corvane" : "稍后打开")) button->click();
      }
    });
    EXPECT_EQ(dialogs.success(successTitle, informative, "打开Corvane", "稍后打开"), choice);
  }
  // Escape or closing the window counts as the second button, so the application is opened only on
  // an explicit click.
  whenModal<QMessageBox>([](QMessageBox& alert) { alert.reject(); });
  EXPECT_EQ(dialogs.success(successTitle, informative, "打开Corvane", "稍后打开"), 1)
      << "dismissing the alert opens nothing";
}

// A bundle whose executable is a script that leaves `marker` behind.
void writeScriptBundle(const std::string& bundle, const std::string& executableKey,
                       const std::string& scriptPath, const std::string& marker) {
  // The executable's name in the property list and the script's real place are separate arguments,
  // so that a test can make the name lead out of the usual directory. The caller keeps the two
  // consistent.
  writeInfoPlist(bundle, {{"CFBundleIdentifier", "com.example.launch-test"},
                          {"CFBundleExecutable", executableKey}});
  // The marker's path stands in single quotes in the script and so must not contain one.
  writeFile(scriptPath, "#!/bin/sh\necho started > '" + marker + "'\n");
  // The execute permission is what allows the script to be started directly.
  fs::permissions(scriptPath, fs::perms::owner_all);
}

TEST(QtOperatorDialogs, LaunchStartsTheBundlesExecutable) {
  TempDir dir;
  const std::string bundle = dir / "Tiny.app";
  writeScriptBundle(bundle, "tiny", bundle + "/Contents/MacOS/tiny", dir / "started");
  QtOperatorDialogs dialogs;
  dialogs.launch(bundle);
  // launch() reports nothing back, so the marker written by the script is the evidence, and it may
  // appear some time after the call.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(dir / "started"); }, 60));
}

TEST(QtOperatorDialogs, LaunchStartsNothingOutsideContentsMacOS) {
  TempDir dir;
  const std::string escaping = dir / "Escaping.app";
  // Taken from Contents/MacOS, "../escape" leads to Contents/escape, where a runnable script does
  // lie. If its marker is absent, that is because the launcher refused it, not because the file
  // was missing.
  writeScriptBundle(escaping, "../escape", escaping + "/Contents/escape", dir / "escaped");
  // A bundle directory with no property list, hence no executable to name; launching it must not
  // prevent later launches.
  const std::string unreadable = dir / "NoInfo.app";
  makeDirs(unreadable + "/Contents/MacOS");
  const std::string witness = dir / "Witness.app";
  writeScriptBundle(witness, "witness", witness + "/Contents/MacOS/witness", dir / "witness");
  QtOperatorDialogs dialogs;
  dialogs.launch(escaping);
  dialogs.launch(unreadable);
  // A bundle started after them shows that the launcher got that far.
  dialogs.launch(witness);
  // Fatal, because the absence of the other marker says little unless the launcher has
  // demonstrably started something.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "witness"); }, 60));
  EXPECT_FALSE(fs::exists(dir / "escaped"));
}

}  // namespace
}  // namespace corvane::test
