#include "shell/delegate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/settings.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "primitives/host.h"

namespace corvane {

namespace {

const char* const windowTitle = "Corvane 21.6 更新修复";
const char* const introduction =
    "自动备份应用和本机数据，修复 21.6 更新拦截，并直接升级到Orlund版 21.8.3。\n\n"
    "歌词、账号及原识别任务记录保留，不需要删除文件。请先退出Corvane，并在演出结束后操作。";
const char* const buttonTitle = "一键备份、修复并更新";
const char* const failureTitle = "更新修复未完成";
const char* const failureSuffix = "\n备份和原任务不会删除。";
const char* const seratoRunning = "请先结束演出并退出 Serato，再进行更新修复。";
const char* const chooserMessage = "选择客户正在使用的Corvane字幕便携版 21.6";
const char* const successTitle = "已完成升级，数据已保留";
const char* const successText =
    "已修复并升级到 21.8.3。以后新版仍可选择更新或暂不更新。\n备份位置：";
const char* const openNow = "打开Corvane";
const char* const openLater = "稍后打开";
const char* const closeRefused = "修复进行中，完成前不能关闭窗口。";
const char* const stopTitle = "停止下载";
const char* const stopDescription = "停止下载；已下载的部分会保留，下次修复时继续下载，应用和数据均不改动。";
const char* const packageFileRefused = "指定的更新包文件不是普通文件（不能是链接或管道），修复未开始。";
// What a screen reader calls the window's parts; each part's description is what it shows.
const char* const labelName = "修复状态";
const char* const lineName = "进度详情";
const char* const barName = "修复进度";
const char* const buttonDescription = "自动备份应用和本机数据，然后修复并升级到 21.8.3。";

constexpr QSize windowSize(620, 300);
// Frames in top-left coordinates of the 620 x 300 content area.
constexpr QRect labelFrame(28, 40, 560, 155);
constexpr QRect buttonFrame(175, 220, 270, 45);
constexpr int labelPixelSize = 17;
// The bar lies in the label's frame, below the tallest text the label shows (the introduction:
// five lines of the 17-pixel font, 100 pixels), and the line in the gap above the button.
constexpr QRect progressBarFrame(28, 178, 560, 8);
constexpr QRect progressLineFrame(28, 195, 560, 20);
constexpr int progressLinePixelSize = 13;
// Below the button, in the window's last 35 pixels: why the window does not close now.
constexpr QRect closeNoticeFrame(28, 272, 560, 20);
// Right of the button, during a download only.
constexpr QRect stopButtonFrame(455, 226, 120, 33);
// The bar's range: a report's fraction in thousandths.
constexpr int progressBarMaximum = 1000;

// Flags of a window that has a title and a close control but can be neither minimised nor
// resized (the fixed size takes care of the latter).
constexpr Qt::WindowFlags windowFlags = Qt::Window | Qt::WindowTitleHint |
                                        Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint;

}  // namespace

ShellEnvironment::ShellEnvironment(Tools tools)
    : homeDirectory(platform::homeDirectory),
      ensureStopped(corvane::ensureStopped),
      isRunning(corvane::isRunning),
      armMachine(corvane::armMachine),
      engine(std::move(tools)) {}

Delegate::Delegate(OperatorDialogs& dialogs, ShellEnvironment environment, QObject* parent)
    : QObject(parent), dialogs_(dialogs), environment_(std::move(environment)) {}

Delegate::~Delegate() = default;

void Delegate::launchFinished() {
  window_ = std::make_unique<QWidget>(nullptr, windowFlags);
  window_->setWindowTitle(QString::fromUtf8(windowTitle));
  window_->setFixedSize(windowSize);
  window_->installEventFilter(this);

  label_ = new QLabel(QString::fromUtf8(introduction), window_.get());
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label_->setGeometry(labelFrame);
  QFont font = QApplication::font();
  font.setPixelSize(labelPixelSize);
  label_->setFont(font);
  label_->setAccessibleName(QString::fromUtf8(labelName));
  label_->setAccessibleDescription(label_->text());

  // Made after the label, so that they are drawn over its frame's empty bottom.
  progressBar_ = new QProgressBar(window_.get());
  progressBar_->setGeometry(progressBarFrame);
  progressBar_->setRange(0, progressBarMaximum);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
  progressBar_->setAccessibleName(QString::fromUtf8(barName));
  progressBar_->hide();
  progressLine_ = new QLabel(window_.get());
  progressLine_->setTextFormat(Qt::PlainText);
  progressLine_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  progressLine_->setGeometry(progressLineFrame);
  QFont lineFont = QApplication::font();
  lineFont.setPixelSize(progressLinePixelSize);
  progressLine_->setFont(lineFont);
  progressLine_->setAccessibleName(QString::fromUtf8(lineName));
  progressLine_->hide();

  closeNotice_ = new QLabel(QString::fromUtf8(closeRefused), window_.get());
  closeNotice_->setObjectName(QStringLiteral("closeNotice"));
  closeNotice_->setTextFormat(Qt::PlainText);
  closeNotice_->setAlignment(Qt::AlignCenter);
  closeNotice_->setGeometry(closeNoticeFrame);
  closeNotice_->setFont(lineFont);
  closeNotice_->hide();

  if (environment_.packageFile) {
    // The file's name is the engineer's: shown as names are.
    packageFileNotice_ = new QLabel(
        QString::fromStdString("本次修复将使用更新包文件“" + shownName(*environment_.packageFile) + "”，不会下载。"),
        window_.get());
    packageFileNotice_->setObjectName(QStringLiteral("packageFileNotice"));
    packageFileNotice_->setTextFormat(Qt::PlainText);
    packageFileNotice_->setAlignment(Qt::AlignCenter);
    packageFileNotice_->setGeometry(closeNoticeFrame);
    packageFileNotice_->setFont(lineFont);
    packageFileNotice_->setAccessibleDescription(packageFileNotice_->text());
  }

  stopButton_ = new QPushButton(QString::fromUtf8(stopTitle), window_.get());
  stopButton_->setObjectName(QStringLiteral("stopDownload"));
  stopButton_->setGeometry(stopButtonFrame);
  stopButton_->setFont(lineFont);
  stopButton_->setAccessibleName(stopButton_->text());
  stopButton_->setAccessibleDescription(QString::fromUtf8(stopDescription));
  stopButton_->setAutoDefault(false);
  stopButton_->hide();
  connect(stopButton_, &QPushButton::clicked, this, [this] {
    stopDownload_.request_stop();
    stopButton_->setEnabled(false);
  });

  button_ = new QPushButton(QString::fromUtf8(buttonTitle), window_.get());
  button_->setGeometry(buttonFrame);
  button_->setAccessibleName(button_->text());
  button_->setAccessibleDescription(QString::fromUtf8(buttonDescription));
  // The window's one action: Return presses it, and it shows the focus.
  button_->setDefault(true);
  button_->setFocus(Qt::ActiveWindowFocusReason);
  connect(button_, &QPushButton::clicked, this, &Delegate::start);

  // The content area is centred; the window system adds its frame around it.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    window_->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, windowSize,
                                             screen->availableGeometry()));
  }
  QApplication::setQuitOnLastWindowClosed(true);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void Delegate::start() {
  try {
    begin();
  } catch (...) {
    // Only a failure before the worker started lands here; the controls are as they were.
    show(operatorText(std::current_exception()));
  }
}

void Delegate::show(const std::string& message) {
  dialogs_.failure(failureTitle, message + failureSuffix);
}

void Delegate::begin() {
  environment_.ensureStopped();
  require(!environment_.isRunning(seratoID), seratoRunning);
  if (environment_.packageFile) {
    // A link or a pipe is refused before anything waits on it; the file itself is proved by the
    // run, through a descriptor opened without following a link and without waiting.
    bool regular = false;
    try {
      regular = platform::statusOf(*environment_.packageFile).kind == platform::FileKind::regular;
    } catch (const SystemError&) {
    }
    require(regular, packageFileRefused);
  }

  const std::string home = withoutTrailingSlashes(environment_.homeDirectory());
  const std::string startDirectory = platform::exists("/Applications") ? "/Applications" : home;
  const std::optional<std::string> chosen =
      dialogs_.chooseApplication(startDirectory, chooserMessage);
  if (!chosen || chosen->empty()) return;

  button_->setEnabled(false);
  setCloseEnabled(false);

  const std::string support = child(home, "Library/Application Support/");
  stopDownload_ = std::stop_source();
  stopButton_->setEnabled(true);
  EngineOptions options = environment_.engine;
  options.download.stop = stopDownload_.get_token();
  Repair job{
      .application = *chosen,
      .data = support + corvaneID,
      .backupRoot = support + "CorvaneUpdateRecovery",
      .package = environment_.armMachine() ? Package::arm() : Package::intel(),
      .status = [this](const std::string& text) { postStatus(text); },
      .progress = [this, deadline = environment_.engine.download.deadline,
                   downloadStarted = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>()](
                      const Progress& progress) {
        // The download's deadline runs from just after its first report, so that the time left
        // counted from that report is never more than the engine will wait.
        std::optional<double> secondsLeft;
        if (progress.step == ProgressStep::downloading) {
          const auto now = std::chrono::steady_clock::now();
          if (!*downloadStarted) *downloadStarted = now;
          secondsLeft = std::chrono::duration<double>(deadline - (now - **downloadStarted)).count();
        }
        postProgress(progress, secondsLeft);
      },
  };
  try {
    worker_.emplace([this, job = std::move(job), options = std::move(options),
                     archive = environment_.packageFile](std::stop_token) {
      std::string backup;
      try {
        backup = job.perform(archive, false, false, options);
      } catch (...) {
        QMetaObject::invokeMethod(
            this, [this, error = std::current_exception()] { failed(error); },
            Qt::QueuedConnection);
        return;
      }
      QMetaObject::invokeMethod(
          this, [this, backup, application = job.application] { succeeded(backup, application); },
          Qt::QueuedConnection);
    });
  } catch (...) {
    // No run started: back to the state before the click, and the failure is shown.
    button_->setEnabled(true);
    setCloseEnabled(true);
    throw;
  }
  // Each run starts from an empty bar. The run's reports are queued behind this function, so
  // none can be shown before it.
  showBar(0);
  progressBar_->setEnabled(true);
  showLine({});
  lastStep_.reset();
  progressBar_->show();
  progressLine_->show();
  if (packageFileNotice_) packageFileNotice_->hide();
}

void Delegate::postStatus(const std::string& text) {
  // Called on the worker thread: hand the text over and go on without waiting for the label.
  QMetaObject::invokeMethod(
      this,
      [this, text = QString::fromStdString(text)] {
        label_->setText(text);
        label_->setAccessibleDescription(text);
        emit statusShown(text);
      },
      Qt::QueuedConnection);
}

void Delegate::postProgress(const Progress& progress, std::optional<double> secondsLeft) {
  // Called on the worker thread, like postStatus: posted in order, never waited for.
  QMetaObject::invokeMethod(
      this,
      [this, progress, line = QString::fromStdString(stagedProgressLine(progress, secondsLeft))] {
        showBar(static_cast<int>(progress.fraction * progressBarMaximum + 0.5));
        showLine(line);
        lastStep_ = progress.step;
        // Only while the package is being downloaded: nothing of the customer's has changed yet
        // and the backup is complete.
        const bool downloading = progress.step == ProgressStep::downloading && progress.reusedFrom.empty();
        stopButton_->setVisible(downloading);
        emit progressShown(progress);
      },
      Qt::QueuedConnection);
}

void Delegate::succeeded(const std::string& backup, const std::string& application) {
  worker_.reset();
  stopButton_->hide();
  setCloseEnabled(true);
  // The run's last report already filled it; a run that sent none is just as finished.
  showBar(progressBarMaximum);
  // The button stays disabled: one successful repair per launch.
  // The path is the customer's home folder's, whatever its name holds: shown as names are.
  if (dialogs_.success(successTitle, successText + shownName(backup), openNow, openLater) == 0) {
    dialogs_.launch(application);
  }
}

void Delegate::failed(std::exception_ptr error) {
  worker_.reset();
  stopButton_->hide();
  setCloseEnabled(true);
  button_->setEnabled(true);
  // The label keeps the run's last status text and the bar its last value, greyed as stopped;
  // the line no longer tells of work under way but where the run stopped. The reports of the
  // run were all posted before this call, so the last one shown is the run's last.
  progressBar_->setEnabled(false);
  const std::string cause = operatorText(error);
  StoppedLine stopped = stoppedProgressLine(lastStep_, cause);
  // The operator stopped the download: no step failed, and the sentence says what became of it.
  if (stopDownload_.stop_requested() && lastStep_ == ProgressStep::downloading) stopped.lead.clear();
  showStopped(stopped);
  button_->setFocus(Qt::OtherFocusReason);
  show(cause);
}

void Delegate::showStopped(const StoppedLine& stopped) {
  // The lead stays whole; the cause gives up its middle where the line is too short for it,
  // keeping what failed (its beginning) and why (its end). The whole line stays at hand, as its
  // tip and its description.
  const QFontMetrics metrics(progressLine_->font());
  const QString lead = QString::fromStdString(stopped.lead);
  const QString cause = QString::fromStdString(stopped.cause);
  const int room = progressLine_->contentsRect().width() - metrics.horizontalAdvance(lead);
  const QString shortened = metrics.elidedText(cause, Qt::ElideMiddle, std::max(room, 0));
  progressLine_->setText(lead + shortened);
  progressLine_->setToolTip(shortened == cause ? QString() : lead + cause);
  progressLine_->setAccessibleDescription(lead + cause);
}

void Delegate::showBar(int value) {
  progressBar_->setValue(value);
  const int percent = (value - progressBar_->minimum()) * 100 /
                      std::max(progressBar_->maximum() - progressBar_->minimum(), 1);
  progressBar_->setAccessibleDescription(QString::fromUtf8("已完成 %1%。").arg(percent));
}

void Delegate::showLine(const QString& line) {
  // One line, never cut at its end: what does not fit gives way in its middle (a run's long
  // name), the line's stage before it and its figures after it stay. The whole line is its
  // tip and its description.
  const QFontMetrics metrics(progressLine_->font());
  progressLine_->setText(metrics.elidedText(line, Qt::ElideMiddle, progressLine_->width()));
  progressLine_->setToolTip(progressLine_->text() == line ? QString() : line);
  progressLine_->setAccessibleDescription(line);
}

void Delegate::setCloseEnabled(bool enabled) {
  // Changing a window's flags hides it; it is shown again at once, in the same place.
  const QPoint position = window_->pos();
  const bool visible = window_->isVisible();
  window_->setWindowFlag(Qt::WindowCloseButtonHint, enabled);
  // The reason for a refused close stays up only while it holds.
  if (enabled) closeNotice_->hide();
  if (visible) {
    window_->move(position);
    window_->show();
  }
}

bool Delegate::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.get() && event->type() == QEvent::Close && running()) {
    // A window manager may still ask (a key, its menu): the window says why it stays.
    closeNotice_->show();
    event->ignore();
    return true;
  }
  if (watched == window_.get() && event->type() == QEvent::WindowStateChange &&
      window_->isMinimized()) {
    // Some window managers minimise a window that offers no control for it: it comes back.
    QTimer::singleShot(0, window_.get(), [window = window_.get()] {
      window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
      window->show();
      window->activateWindow();
    });
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace corvane
