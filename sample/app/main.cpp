// The sample Corvane application: one small window that shows its name and version. It stands
// in for the real subtitle display wherever a genuine running instance is needed (the running
// test looks for a process whose executable lies inside the bundle), so it must start under any
// Qt platform plugin, including "offscreen", and end cleanly when asked to with SIGTERM.
#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#ifndef CORVANE_SAMPLE_VERSION
#error "CORVANE_SAMPLE_VERSION must name the version this executable is built as"
#endif

namespace {

// Written by the signal handler, read by the event loop: the usual self-pipe, because a
// handler may do nothing but async-signal-safe calls.
int terminationPipe[2] = {-1, -1};

void onTerminate(int) {
  const char byte = 1;
  // Nothing can be done about a failed write inside a handler; the pipe cannot be full here.
  [[maybe_unused]] ssize_t written = write(terminationPipe[1], &byte, 1);
}

// Installed before anything else so that a SIGTERM arriving while Qt starts still ends the
// process through the event loop rather than by the default disposition.
bool watchForTermination() {
  if (pipe2(terminationPipe, O_CLOEXEC) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!watchForTermination()) {
    std::perror("Corvane: SIGTERM");
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setApplicationVersion(QStringLiteral(CORVANE_SAMPLE_VERSION));

  QSocketNotifier termination(terminationPipe[0], QSocketNotifier::Read);
  QObject::connect(&termination, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });

  QLabel window(QStringLiteral("Corvane字幕便携版\n版本 " CORVANE_SAMPLE_VERSION));
  window.setWindowTitle(QStringLiteral("Corvane " CORVANE_SAMPLE_VERSION));
  window.setAlignment(Qt::AlignCenter);
  window.setMargin(24);
  window.resize(320, 120);
  window.show();
  return app.exec();
}
