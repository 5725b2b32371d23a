// The toolkit's own controls in the operator's language, on a real X server: under a Chinese
// locale, as scripts/demo sets it, the chooser and a failure alert show no English, and the
// alert names the download location as text. Screenshots: artifacts/shell/chooser-chinese.png
// and failure-alert-chinese.png.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeView>

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/application_chooser.h"
#include "shell/qt_operator_dialogs.h"
#include "shell/toolkit_translation.h"
#include "tests/server/package_server.h"
#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

// Every text a person reads on the toolkit's controls of `dialog`: buttons and their tips,
// labels, choice lists, column headings and the columns beside the file names (which are the
// customer's own, not the toolkit's).
std::vector<QString> controlTexts(const QWidget& dialog) {
  std::vector<QString> texts;
  for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
    if (!button->isVisible()) continue;
    texts.push_back(button->text());
    texts.push_back(button->toolTip());
  }
  for (const QLabel* label : dialog.findChildren<QLabel*>()) {
    if (label->isVisible()) texts.push_back(label->text());
  }
  for (const QComboBox* box : dialog.findChildren<QComboBox*>()) {
    // The folder history holds paths; the type list holds words.
    if (!box->isVisible() || box->objectName() == QStringLiteral("lookInCombo")) continue;
    for (int k = 0; k < box->count(); ++k) texts.push_back(box->itemText(k));
  }
  for (const QTreeView* view : dialog.findChildren<QTreeView*>()) {
    const QAbstractItemModel* model = view->model();
    if (model == nullptr || view->header()->isHidden()) continue;
    for (int k = 0; k < model->columnCount(); ++k) {
      texts.push_back(model->headerData(k, Qt::Horizontal).toString());
    }
    // Beside each name: its size, kind and date.
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
      for (int k = 1; k < model->columnCount(view->rootIndex()); ++k) {
        texts.push_back(model->index(row, k, view->rootIndex()).data().toString());
      }
    }
  }
  return texts;
}

// The English words in `texts`: runs of two or more Latin letters, beside the product's names
// and the bundle's suffix, which are the same in every language.
std::vector<std::string> englishIn(const std::vector<QString>& texts) {
  static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
  static const QStringList names = {QStringLiteral("Corvane"), QStringLiteral("Serato"),
                                    QStringLiteral("app")};
  std::vector<std::string> found;
  for (const QString& text : texts) {
    for (auto match = word.globalMatch(QString(text).remove(QLatin1Char('&'))); match.hasNext();) {
      const QString w = match.next().captured();
      if (!names.contains(w)) found.push_back(w.toStdString() + " (in \"" + text.toStdString() + "\")");
    }
  }
  return found;
}

TEST(LanguageScreen, ChooserAndFailureAlertAreChineseUnderAChineseLocale) {
  // The operator's desktop as scripts/demo gives it: the language list names Chinese, the
  // locale itself is the neutral one.
  setenv("LANGUAGE", "zh_CN", 1);
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  XApplication screen("shell_language_screen_test");
  installToolkitTranslation(*QCoreApplication::instance());

  ScreenRun run("stall-body", [](ShellEnvironment& environment) {
    environment.engine.download.idleTimeout = std::chrono::seconds(2);
  });
  ASSERT_TRUE(run.shown);
  Delegate& delegate = *run.delegate;

  std::vector<QString> chooserTexts, alertTexts;
  std::string alertText;
  OperatorHands hands(
      [&](ApplicationChooser& chooser) {
        // Where the bundle lies, so that the picture shows it among folders.
        chooser.setDirectory(QString::fromStdString(run.machine.home + "/Applications"));
        screenshot("chooser-chinese.png");
        chooserTexts = controlTexts(chooser);
        typeInto(chooser, run.machine.application);
        chooser.accept();
      },
      [&](QMessageBox& alert) {
        alertText = alert.informativeText().toStdString();
        screenshot("failure-alert-chinese.png");
        for (const QAbstractButton* button : alert.buttons()) alertTexts.push_back(button->text());
        alert.buttons().front()->click();
      });

  delegate.button()->click();
  ASSERT_TRUE(hands.chose()) << "the chooser did not come up";
  ASSERT_TRUE(waitUntil([&] { return hands.alerted() && !delegate.running(); }, 120));
  hands.stop();

  EXPECT_GE(chooserTexts.size(), 8u) << "the chooser's controls were not found";
  EXPECT_NE(std::find(chooserTexts.begin(), chooserTexts.end(), QStringLiteral("应用程序")), chooserTexts.end())
      << "the bundle is not listed as an application";
  EXPECT_EQ(englishIn(chooserTexts), std::vector<std::string>{});
  ASSERT_EQ(alertTexts.size(), 1u);
  EXPECT_EQ(englishIn(alertTexts), std::vector<std::string>{});
  EXPECT_NE(alertTexts.front(), QStringLiteral("OK"));
  // The location reads as text, not as escapes.
  const std::string location = "/remote-support/Corvane便携更新包/21.8.3-serato/" + Package::intel().name;
  EXPECT_NE(alertText.find("无法下载“"), std::string::npos) << alertText;
  EXPECT_NE(alertText.find(location + "”"), std::string::npos) << alertText;
  EXPECT_EQ(alertText.find('%'), std::string::npos) << alertText;
}

}  // namespace
}  // namespace corvane::test
