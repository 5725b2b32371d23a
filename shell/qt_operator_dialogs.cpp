#include "shell/qt_operator_dialogs.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>

#include <cmath>

#include "primitives/app_info.h"
#include "shell/application_chooser.h"

namespace corvane {

namespace {

constexpr int alertWidth = 480;
constexpr double headingScale = 1.2;
// A place named in an alert keeps at most about two lines of it.
constexpr int placeWidth = 2 * alertWidth;

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// `text` with each place it names in quotes (“…”) no wider than `width`, shortened in its
// middle where it is wider.
QString withShortPlaces(const QString& text, const QFontMetrics& metrics, int width) {
  static const QRegularExpression quoted(QStringLiteral("“([^”]*)”"));
  QString shown;
  qsizetype at = 0;
  for (auto matches = quoted.globalMatch(text); matches.hasNext();) {
    const QRegularExpressionMatch place = matches.next();
    shown += text.mid(at, place.capturedStart(1) - at);
    shown += metrics.elidedText(place.captured(1), Qt::ElideMiddle, width);
    at = place.capturedEnd(1);
  }
  return shown + text.mid(at);
}

// Sets the alert's texts (the title also names the alert's window) and makes the alert wide
// enough that a backup path breaks over two or three lines rather than a column of them.
void fill(QMessageBox& alert, const std::string& title, const std::string& informative) {
  alert.setText(fromUtf8(title));
  alert.setWindowTitle(fromUtf8(title));
  alert.setTextFormat(Qt::PlainText);
  alert.setInformativeText(fromUtf8(informative));
  // The alert guesses the informative text's format, and a path in it can look like markup
  // ("<b>", "&lt;", a link): it is shown as it stands.
  if (auto* label = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
    // A long place would fill the alert with a column of path before the sentence's cause: it
    // gives way in its middle, and the whole text is the label's tip.
    const QString full = fromUtf8(informative);
    const QString shown = withShortPlaces(full, label->fontMetrics(), placeWidth);
    if (shown != full) {
      label->setText(shown);
      label->setToolTip(full);
    }
  }
  // The title is the alert's heading: bold and a step larger than the sentences below it.
  if (auto* heading = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    QFont font = heading->font();
    font.setBold(true);
    if (font.pixelSize() > 0) {
      font.setPixelSize(static_cast<int>(std::lround(font.pixelSize() * headingScale)));
    } else {
      font.setPointSizeF(font.pointSizeF() * headingScale);
    }
    heading->setFont(font);
  }
  if (auto* grid = qobject_cast<QGridLayout*>(alert.layout())) {
    grid->addItem(new QSpacerItem(alertWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
}

}  // namespace

void QtOperatorDialogs::failure(const std::string& title, const std::string& informative) {
  QMessageBox alert(QApplication::activeWindow());
  alert.setIcon(QMessageBox::Warning);
  alert.setStandardButtons(QMessageBox::Ok);
  fill(alert, title, informative);
  alert.exec();
}

int QtOperatorDialogs::success(const std::string& title, const std::string& informative,
                               const std::string& first, const std::string& second) {
  QMessageBox alert(QApplication::activeWindow());
  alert.setIcon(QMessageBox::Information);
  fill(alert, title, informative);
  QPushButton* firstButton = alert.addButton(fromUtf8(first), QMessageBox::AcceptRole);
  alert.addButton(fromUtf8(second), QMessageBox::RejectRole);
  alert.setDefaultButton(firstButton);
  alert.exec();
  return alert.clickedButton() == firstButton ? 0 : 1;
}

std::optional<std::string> QtOperatorDialogs::chooseApplication(const std::string& startDirectory,
                                                                const std::string& message) {
  ApplicationChooser chooser(QFile::decodeName(startDirectory.c_str()), fromUtf8(message),
                             QApplication::activeWindow());
  if (chooser.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = chooser.selectedFiles();
  if (chosen.size() != 1) return std::nullopt;
  return QFile::encodeName(chosen.front()).toStdString();
}

void QtOperatorDialogs::launch(const std::string& bundle) {
  std::optional<std::string> program;
  try {
    program = mainExecutable(bundle, bundleInfo(bundle));
  } catch (const std::exception&) {
    // The open request has no answer to give: an unreadable bundle simply does not start.
    return;
  }
  if (program) QProcess::startDetached(QFile::decodeName(program->c_str()), {});
}

}  // namespace corvane
