// The failure alert on a real X server with a cause that names a very long path: the sentence
// reads in a few lines, the path shortened in its middle. Screenshot:
// artifacts/shell/failure-alert-long-path.png.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include "shell/qt_operator_dialogs.h"
#include "tests/shell/shell_fixture.h"
#include "tests/shell/x_server.h"

namespace corvane::test {
namespace {

TEST(AlertScreen, ALongPathGivesWayInItsMiddleAndTheSentenceReadsInAFewLines) {
  // 532 bytes of path, as in the report.
  const std::string folder = "/演出资料-2024-现场备份-folder";
  std::string path = "/home/operator";
  while (path.size() + folder.size() <= 532) path += folder;
  path.resize(532, 'x');
  const std::string sentence = "无法读取“" + path + "”：没有那个文件或目录。";
  const std::string informative = sentence + failureSuffix;
  QtOperatorDialogs dialogs;
  OperatorHands hands({}, [&](QMessageBox& alert) {
    screenshot("failure-alert-long-path.png");
    const auto* label = alert.findChild<QLabel*>("qt_msgbox_informativelabel");
    if (label == nullptr) {
      ADD_FAILURE() << "the alert has no informative label";
      alert.buttons().front()->click();
      return;
    }
    const std::string shown = label->text().toStdString();
    EXPECT_TRUE(shown.starts_with("无法读取“/home/operator/")) << shown;
    EXPECT_TRUE(shown.ends_with("”：没有那个文件或目录。" + failureSuffix)) << shown;
    EXPECT_NE(shown.find("…"), std::string::npos) << shown;
    EXPECT_EQ(label->toolTip().toStdString(), informative);
    // The whole of it in at most five lines, and the alert on the screen.
    EXPECT_LE(label->height(), label->fontMetrics().lineSpacing() * 5 + 4) << shown;
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(alert.frameGeometry()));
    alert.buttons().front()->click();
  });
  dialogs.failure(failureTitle, informative);
  hands.stop();
  EXPECT_TRUE(hands.alerted());
}

}  // namespace
}  // namespace corvane::test
