// The program's own dialogs: the application chooser, the two alerts and the launcher, driven
// the way an operator would drive them.
#include <QAbstractProxyModel>
#include <QApplication>
#include <QFileSystemModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "shell/application_chooser.h"
#include "shell/qt_operator_dialogs.h"
#include "tests/shell/shell_fixture.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Runs `act` on the modal dialog of type T once it is up (from the event loop that its exec()
// runs); fails the test when none comes.
template <typename T>
void whenModal(std::function<void(T&)> act) {
  auto* timer = new QTimer;
  auto started = std::chrono::steady_clock::now();
  timer->setInterval(20);
  timer->callOnTimeout([timer, act, started] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->deleteLater();
      timer->stop();
      act(*dialog);
    } else if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
      timer->deleteLater();
      timer->stop();
      ADD_FAILURE() << "no modal dialog came up";
      if (QWidget* other = QApplication::activeModalWidget()) other->close();
    }
  });
  timer->start();
}

// A tree to choose from: a bundle, a folder holding another bundle, a plain file, a file named
// like a bundle and a link to the bundle.
struct ChoiceTree {
  TempDir dir;
  ChoiceTree() {
    makeDirs(dir / "Corvane.app/Contents");
    makeDirs(dir / "Folder/Inner.app/Contents");
    writeFile(dir / "notes.txt", "x");
    writeFile(dir / "Fake.app", "a file, not a bundle");
    makeSymlink(dir / "Corvane.app", dir / "Linked.app");
  }
};

TEST(ApplicationChooser, OnlyExistingAppDirectoriesAreChoosable) {
  ChoiceTree tree;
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

  typeInto(chooser, tree.dir / "Folder");
  chooser.accept();
  EXPECT_TRUE(chooser.isVisible()) << "a plain folder is opened, not chosen";
  EXPECT_EQ(chooser.directory().absolutePath().toStdString(), tree.dir / "Folder");

  typeInto(chooser, tree.dir / "Fake.app");
  chooser.accept();
  EXPECT_TRUE(chooser.isVisible()) << "a file named like a bundle is not chosen";

  typeInto(chooser, tree.dir / "Folder/Inner.app");
  chooser.accept();
  EXPECT_FALSE(chooser.isVisible());
  EXPECT_EQ(chooser.result(), QDialog::Accepted);
  EXPECT_EQ(chooser.selectedFiles().join("|").toStdString(), tree.dir / "Folder/Inner.app");
}

TEST(QtOperatorDialogs, ChooserGivesTheAcceptedBundleOrNothing) {
  ChoiceTree tree;
  QtOperatorDialogs dialogs;
  whenModal<ApplicationChooser>([&](ApplicationChooser& chooser) {
    EXPECT_EQ(chooser.windowTitle().toStdString(), chooserMessage);
    EXPECT_EQ(chooser.directory().absolutePath().toStdString(), tree.dir.path());
    typeInto(chooser, tree.dir / "Corvane.app");
    chooser.accept();
  });
  EXPECT_EQ(dialogs.chooseApplication(tree.dir.path(), chooserMessage), tree.dir / "Corvane.app");

  whenModal<ApplicationChooser>([](ApplicationChooser& chooser) { chooser.reject(); });
  EXPECT_EQ(dialogs.chooseApplication(tree.dir.path(), chooserMessage), std::nullopt);
}

// Whether the alert shows `text` in a label that takes it as it stands: a path in a message may
// look like markup ("<b>", "&lt;"), which must neither be rendered nor turned into a link.
bool shownAsPlainText(const QMessageBox& alert, const std::string& text) {
  for (const QLabel* label : alert.findChildren<QLabel*>()) {
    if (label->text() == q(text)) return label->textFormat() == Qt::PlainText;
  }
  return false;
}

TEST(QtOperatorDialogs, AlertsShowPathsThatLookLikeMarkupAsTheyStand) {
  QtOperatorDialogs dialogs;
  const std::string path = "/home/x/<b>Shows</b> &lt;1&gt; <a href=\"https://example.com\">Corvane.app</a>";
  const std::string failureText = "无法读取“" + path + "”：没有那个文件或目录。" + failureSuffix;
  const std::string successInformative = successText + path;
  whenModal<QMessageBox>([&](QMessageBox& alert) {
    EXPECT_TRUE(shownAsPlainText(alert, failureTitle));
    EXPECT_TRUE(shownAsPlainText(alert, failureText));
    alert.buttons().front()->click();
  });
  dialogs.failure(failureTitle, failureText);
  whenModal<QMessageBox>([&](QMessageBox& alert) {
    EXPECT_TRUE(shownAsPlainText(alert, successInformative));
    alert.reject();
  });
  dialogs.success(successTitle, successInformative, "打开Corvane", "稍后打开");
}

TEST(QtOperatorDialogs, FailureAlertHasTitleInformativeTextAndOneButton) {
  QtOperatorDialogs dialogs;
  bool seen = false;
  whenModal<QMessageBox>([&](QMessageBox& alert) {
    seen = true;
    EXPECT_EQ(alert.text().toStdString(), failureTitle);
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
  for (const int choice : {0, 1}) {
    whenModal<QMessageBox>([&](QMessageBox& alert) {
      EXPECT_EQ(alert.text().toStdString(), successTitle);
      EXPECT_EQ(alert.informativeText().toStdString(), informative);
      const QList<QAbstractButton*> buttons = alert.buttons();
      ASSERT_EQ(buttons.size(), 2);
      std::set<std::string> titles;
      for (QAbstractButton* button : buttons) titles.insert(button->text().toStdString());
      EXPECT_EQ(titles, (std::set<std::string>{"打开Corvane", "稍后打开"}));
      for (QAbstractButton* button : buttons) {
        if (button->text() == (choice == 0 ? "打开Corvane" : "稍后打开")) button->click();
      }
    });
    EXPECT_EQ(dialogs.success(successTitle, informative, "打开Corvane", "稍后打开"), choice);
  }
  whenModal<QMessageBox>([](QMessageBox& alert) { alert.reject(); });
  EXPECT_EQ(dialogs.success(successTitle, informative, "打开Corvane", "稍后打开"), 1)
      << "dismissing the alert opens nothing";
}

// A bundle whose executable is a script that leaves `marker` behind.
void writeScriptBundle(const std::string& bundle, const std::string& executableKey,
                       const std::string& scriptPath, const std::string& marker) {
  writeInfoPlist(bundle, {{"CFBundleIdentifier", "com.example.launch-test"},
                          {"CFBundleExecutable", executableKey}});
  writeFile(scriptPath, "#!/bin/sh\necho started > '" + marker + "'\n");
  fs::permissions(scriptPath, fs::perms::owner_all);
}

TEST(QtOperatorDialogs, LaunchStartsTheBundlesExecutable) {
  TempDir dir;
  const std::string bundle = dir / "Tiny.app";
  writeScriptBundle(bundle, "tiny", bundle + "/Contents/MacOS/tiny", dir / "started");
  QtOperatorDialogs dialogs;
  dialogs.launch(bundle);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(dir / "started"); }, 60));
}

TEST(QtOperatorDialogs, LaunchStartsNothingOutsideContentsMacOS) {
  TempDir dir;
  const std::string escaping = dir / "Escaping.app";
  writeScriptBundle(escaping, "../escape", escaping + "/Contents/escape", dir / "escaped");
  const std::string unreadable = dir / "NoInfo.app";
  makeDirs(unreadable + "/Contents/MacOS");
  const std::string witness = dir / "Witness.app";
  writeScriptBundle(witness, "witness", witness + "/Contents/MacOS/witness", dir / "witness");
  QtOperatorDialogs dialogs;
  dialogs.launch(escaping);
  dialogs.launch(unreadable);
  // A bundle started after them shows that the launcher got that far.
  dialogs.launch(witness);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "witness"); }, 60));
  EXPECT_FALSE(fs::exists(dir / "escaped"));
}

}  // namespace
}  // namespace corvane::test
