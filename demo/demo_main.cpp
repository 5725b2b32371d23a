// corvane-update-recovery-demo --choose BUNDLE --screenshots DIR
//
// Runs the program's window and operator flow unattended on the machine it is started on: the
// real Delegate with the real environment (the home directory comes from HOME, the tools, the
// package location and the trusted authorities are the build's), with the operator's part
// played by ScriptedOperatorDialogs. It clicks the window's button once the window is on the
// screen, answers the chooser with BUNDLE and each alert with its first button, prints every
// status text and alert as it appears, and saves screenshots in DIR: the window before the
// click (01-window), after each status text (02-running-N), the alert (03-success-alert or
// 03-failure-alert) and, after a success, the screen with the opened application (04-opened).
// The application that the success alert's first button opens is stopped again (SIGTERM, after
// ten seconds SIGKILL) before the demo ends.
//
// Exit status: 0 after the success alert and the opened application's stop; 1 after a failure
// alert; 2 for bad arguments; 3 when the opened application never appeared or would not stop,
// or a screenshot could not be saved.
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

#include "common/settings.h"
#include "demo/scripted_operator_dialogs.h"
#include "demo/screenshots.h"
#include "engine/progress.h"
#include "platform/running_apps.h"
#include "primitives/tools.h"
#include "shell/delegate.h"
#include "shell/toolkit_translation.h"

namespace corvane::demo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds pollInterval(50);
// Time for the window system to draw a window that has just come up.
constexpr std::chrono::milliseconds settleTime(600);
constexpr std::chrono::seconds appearLimit(20);
constexpr std::chrono::seconds stopLimit(10);

// Calls `step` every poll interval until it returns true. The timer is idle while a step runs,
// so that a step which opens a dialog (whose own event loop keeps timers firing) is not entered
// again from inside that dialog: each call of `step` ends before the next one is armed.
void every(std::function<bool()> step) {
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(pollInterval);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, step = std::move(step)] {
    if (step()) {
      timer->deleteLater();
    } else {
      timer->start();
    }
  });
  timer->start();
}

// Processes of the target application that were not running before the launch.
std::vector<int> startedByLaunch(const ScriptedOperatorDialogs& dialogs) {
  std::vector<int> started;
  for (int pid : platform::runningApplications(corvaneID)) {
    if (!dialogs.runningBeforeLaunch().contains(pid)) started.push_back(pid);
  }
  return started;
}

bool anyRunning(const std::vector<int>& pids) {
  const std::vector<int> running = platform::runningApplications(corvaneID);
  return std::any_of(pids.begin(), pids.end(), [&](int pid) {
    return std::find(running.begin(), running.end(), pid) != running.end();
  });
}

class Demo {
 public:
  Demo(const std::string& choice, const QString& screenshotDirectory)
      : screenshots_(screenshotDirectory),
        dialogs_(choice, screenshots_, [this] { flowFinished(); }),
        delegate_(dialogs_, ShellEnvironment(Tools::installed())) {
    QObject::connect(&delegate_, &Delegate::statusShown, [this](const QString& text) {
      std::cout << "[status]  " << text.toStdString() << std::endl;
      screenshots_.window(*delegate_.window(), QString("02-running-%1").arg(++statuses_));
    });
    QObject::connect(&delegate_, &Delegate::progressShown, [this](const Progress& progress) {
      showProgress(progress);
    });
  }

  // Shows the window and clicks its button once it is on the screen.
  void begin() {
    delegate_.launchFinished();
    std::cout << "[window]  " << delegate_.window()->windowTitle().toStdString() << "\n"
              << "          " << delegate_.label()->text().replace("\n", "\n          ").toStdString()
              << std::endl;
    const auto started = Clock::now();
    auto shownSince = std::make_shared<std::optional<Clock::time_point>>();
    every([this, started, shownSince] {
      const QWindow* handle = delegate_.window()->windowHandle();
      if (!handle || !handle->isExposed()) {
        if (Clock::now() - started > appearLimit) return end(3, "the window never came up");
        return false;
      }
      if (!*shownSince) *shownSince = Clock::now();
      if (Clock::now() - **shownSince < settleTime) return false;
      screenshots_.window(*delegate_.window(), "01-window");
      std::cout << "[click]   " << delegate_.button()->text().toStdString() << std::endl;
      delegate_.button()->click();
      return true;
    });
  }

  int exitCode() const { return screenshots_.allSaved() ? exitCode_ : std::max(exitCode_, 3); }

 private:
  // Prints a report when a step begins or ends and at every tenth of the run, so the printout
  // shows the bar advancing without a line every 100 ms; photographs the window at each quarter.
  void showProgress(const Progress& progress) {
    const int percent = static_cast<int>(progress.fraction * 100);
    const bool stepChanged = !lastStep_ || *lastStep_ != progress.step;
    const bool stepDone = progress.total >= 0 && progress.done == progress.total;
    if (stepChanged || stepDone || percent / 10 > lastPercent_ / 10) {
      std::cout << "[progress] " << percent << "% " << progressStepName(progress.step) << " "
                << progressLine(progress) << std::endl;
    }
    if (percent / 25 > lastPercent_ / 25 && percent < 100) {
      screenshots_.window(*delegate_.window(), QString("02-progress-%1").arg(percent / 25 * 25));
    }
    lastStep_ = progress.step;
    lastPercent_ = percent;
  }

  void flowFinished() {
    if (dialogs_.outcome() == ScriptedOperatorDialogs::Outcome::failed) {
      end(1, "a failure alert ended the flow");
      return;
    }
    stopOpenedApplication();
  }

  // Waits for the application the launch started, photographs it and stops it.
  void stopOpenedApplication() {
    const auto started = Clock::now();
    auto appearedAt = std::make_shared<std::optional<Clock::time_point>>();
    every([this, started, appearedAt] {
      const std::vector<int> pids = startedByLaunch(dialogs_);
      if (pids.empty()) {
        if (Clock::now() - started > appearLimit) return end(3, "the opened application never ran");
        return false;
      }
      if (!*appearedAt) *appearedAt = Clock::now();
      // Its window needs a moment longer than ours: the process has only just started.
      if (Clock::now() - **appearedAt < 3 * settleTime) return false;
      screenshots_.screen("04-opened");
      for (int pid : pids) {
        std::cout << "[open]    process " << pid << " runs; stopping it" << std::endl;
        kill(pid, SIGTERM);
      }
      awaitStop(pids);
      return true;
    });
  }

  void awaitStop(const std::vector<int>& pids) {
    const auto asked = Clock::now();
    every([this, pids, asked] {
      if (!anyRunning(pids)) {
        std::cout << "[open]    stopped" << std::endl;
        return end(0, "");
      }
      if (Clock::now() - asked > stopLimit) {
        for (int pid : pids) kill(pid, SIGKILL);
        return end(3, "the opened application did not stop when asked; it was killed");
      }
      return false;
    });
  }

  // Records the outcome, closes the window and ends the program: every event loop that runs,
  // a dialog's included, returns. Only called once the flow has nothing more under way.
  bool end(int code, const std::string& reason) {
    if (ended_) return true;
    ended_ = true;
    exitCode_ = code;
    if (!reason.empty()) std::cout << "[demo]    " << reason << std::endl;
    delegate_.window()->close();
    QCoreApplication::exit(code);
    return true;
  }

  Screenshots screenshots_;
  ScriptedOperatorDialogs dialogs_;
  Delegate delegate_;
  int statuses_ = 0;
  std::optional<ProgressStep> lastStep_;
  int lastPercent_ = -1;
  int exitCode_ = 3;
  bool ended_ = false;
};

}  // namespace
}  // namespace corvane::demo

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  // The toolkit's own button texts in the operator's language, as the program loads them.
  corvane::installToolkitTranslation(app);

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Runs the repair tool's window and flow unattended: the chooser answered with BUNDLE, "
      "each alert with its first button, screenshots saved in DIR.");
  parser.addHelpOption();
  const QCommandLineOption choose("choose", "The bundle the chooser answers with.", "BUNDLE");
  const QCommandLineOption screenshots("screenshots", "Where the screenshots go.", "DIR");
  parser.addOption(choose);
  parser.addOption(screenshots);
  const bool parsed = parser.parse(QApplication::arguments());
  if (parsed && parser.isSet("help")) parser.showHelp(0);
  if (!parsed || !parser.positionalArguments().isEmpty() || !parser.isSet(choose) ||
      !parser.isSet(screenshots)) {
    std::cerr << "usage: corvane-update-recovery-demo --choose BUNDLE --screenshots DIR\n";
    return 2;
  }

  corvane::demo::Demo demo(QFile::encodeName(parser.value(choose)).toStdString(),
                           parser.value(screenshots));
  QTimer::singleShot(0, [&demo] { demo.begin(); });
  app.exec();
  return demo.exitCode();
}
