// The application's delegate: builds the one window once launching has finished and runs the
// operator flow behind its button. Every member runs on the main (GUI) thread; the repair itself
// runs on one worker thread per run, which reaches the delegate only through queued calls.
#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/background_task.h"
#include "engine/repair.h"
#include "shell/operator_dialogs.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace corvane {

// What the operator flow takes from its surroundings. The operator's program uses the defaults;
// tests replace them to play the machine they need.
struct ShellEnvironment {
  // The current user's home directory; read at each click.
  std::function<std::string()> homeDirectory;
  // Throws RepairError while the target application runs.
  std::function<void()> ensureStopped;
  // Whether an application with that bundle identifier runs (asked for Serato DJ).
  std::function<bool(const std::string& bundleID)> isRunning;
  // Whether this machine has an arm64 processor.
  std::function<bool()> armMachine;
  EngineOptions engine;
  // The package file the engineer brought (--package-file): when set, each run installs it,
  // proved against the built-in catalogue as a download is, instead of downloading.
  std::optional<std::string> packageFile;

  // The real machine: platform::homeDirectory, corvane::ensureStopped, corvane::isRunning,
  // corvane::armMachine and EngineOptions(tools).
  explicit ShellEnvironment(Tools tools);
};

class Delegate : public QObject {
  Q_OBJECT

 public:
  // `dialogs` must outlive the delegate.
  explicit Delegate(OperatorDialogs& dialogs, ShellEnvironment environment, QObject* parent = nullptr);
  // Waits for a run still under way (its completion is then never shown) before the window goes.
  ~Delegate() override;

  // Builds, centres and shows the window with its label, its progress bar and line (hidden until
  // a run starts) and its button, and makes the program end when the window closes. Call once,
  // after the event loop has started.
  void launchFinished();

  // The button's action: the two running tests, with a package file a look at its kind (a link
  // or anything but a regular file is refused at once), the chooser, then the repair on a
  // worker thread.
  // Returns as soon as the run has started (or earlier, when a test or the operator stops it).
  void start();

  // The failure alert: title "更新修复未完成", informative text `message` followed by
  // "\n备份和原任务不会删除。". Returns when the operator has dismissed it.
  void show(const std::string& message);

  // The window's parts; absent until launchFinished.
  QWidget* window() const { return window_.get(); }
  QLabel* label() const { return label_; }
  QPushButton* button() const { return button_; }
  // The run's progress: hidden until the first run starts; from then on they show the latest
  // report of the latest run (stagedProgressLine), full after a success. After a failure the
  // bar keeps its value, disabled (the stopped look), and the line reads stoppedProgressLine
  // of the last step shown and the failure's sentence, its middle left out where the line is
  // too short for it (the whole line is then the line's tool tip); after the operator stopped
  // the download, the sentence alone.
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* progressLine() const { return progressLine_; }
  // Below the button: shown when a close was refused during a run, until the run ends.
  QLabel* closeNotice() const { return closeNotice_; }
  // Beside the button: shown while the latest report of the run is a download's, and nowhere
  // else; it stops the download, which keeps what it received for the next run.
  QPushButton* stopButton() const { return stopButton_; }
  // Below the button, with a package file: which file the runs will use; hidden once a run starts.
  QLabel* packageFileNotice() const { return packageFileNotice_; }
  // Whether a run is under way (its completion has not run yet).
  bool running() const { return worker_.has_value(); }

 signals:
  // Emitted on the main thread each time a status text has replaced the label's text.
  void statusShown(const QString& text);
  // Emitted on the main thread each time a progress report has been shown in the bar and line.
  void progressShown(const corvane::Progress& progress);

 protected:
  // Refuses the window's close requests while a run is under way, saying why in the window,
  // and undoes a minimising.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void begin();
  void setCloseEnabled(bool enabled);
  // The bar's value, and its description in words.
  void showBar(int value);
  // The line's text, its middle elided to fit the line's width.
  void showLine(const QString& line);
  void postStatus(const std::string& text);
  // `secondsLeft`: before the download's deadline, for a downloading report.
  void postProgress(const Progress& progress, std::optional<double> secondsLeft);
  void succeeded(const std::string& backup, const std::string& application);
  void failed(std::exception_ptr error);
  void showStopped(const StoppedLine& stopped);

  OperatorDialogs& dialogs_;
  ShellEnvironment environment_;
  std::unique_ptr<QWidget> window_;
  QLabel* label_ = nullptr;
  QPushButton* button_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* progressLine_ = nullptr;
  QLabel* closeNotice_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QLabel* packageFileNotice_ = nullptr;
  // Stops the current run's download; a new one for each run.
  std::stop_source stopDownload_;
  // The step of the last report shown in the current run; none before its first.
  std::optional<ProgressStep> lastStep_;
  // The run under way, from the click to its completion on the main thread.
  std::optional<BackgroundTask<void>> worker_;
};

}  // namespace corvane
