// What the window and operator-flow tests share: dialogs answered from a script, a look at the
// window's controls, pausing a run, and waiting on the event loop. The customer's machine is the
// engine tests' CustomerMachine.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/application_chooser.h"
#include "shell/delegate.h"
#include "shell/operator_dialogs.h"
#include "tests/engine/customer_machine.h"
#include "tests/server/package_server.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {

// The operator's texts, as the tests expect them.
inline const std::string introduction =
    "自动备份应用和本机数据，修复 21.6 更新拦截，并直接升级到Orlund版 21.8.3。\n\n"
    "歌词、账号及原识别任务记录保留，不需要删除文件。请先退出Corvane，并在演出结束后操作。";
inline const std::string chooserMessage = "选择客户正在使用的Corvane字幕便携版 21.6";
inline const std::string targetRunningMessage =
    "Corvane仍在运行，请退出Corvane后重试；不会强制结束进程。";
inline const std::string seratoRunningMessage = "请先结束演出并退出 Serato，再进行更新修复。";
inline const std::string failureTitle = "更新修复未完成";
inline const std::string failureSuffix = "\n备份和原任务不会删除。";
inline const std::string successTitle = "已完成升级，数据已保留";
inline const std::string successText =
    "已修复并升级到 21.8.3。以后新版仍可选择更新或暂不更新。\n备份位置：";

// The failure alert as ScriptedDialogs records it.
inline std::string failureEvent(const std::string& message) {
  return "failure: " + failureTitle + " | " + message + failureSuffix;
}

// Answers every dialog from a script and records each call, in order, as one line:
//   "failure: TITLE | INFORMATIVE", "success: TITLE | INFORMATIVE | FIRST | SECOND",
//   "choose: START | MESSAGE", "launch: BUNDLE".
class ScriptedDialogs : public OperatorDialogs {
 public:
  std::vector<std::string> events;
  // The chooser's answers, one per call; nothing (cancelled) once they run out.
  std::deque<std::optional<std::string>> choices;
  // The success alert's answer: 0 for the first button, 1 for the second.
  int successAnswer = 1;
  // Runs while an alert is up, e.g. to look at the controls at that moment.
  std::function<void()> duringAlert;

  void failure(const std::string& title, const std::string& informative) override;
  int success(const std::string& title, const std::string& informative, const std::string& first,
              const std::string& second) override;
  std::optional<std::string> chooseApplication(const std::string& startDirectory,
                                               const std::string& message) override;
  void launch(const std::string& bundle) override;

  // Whether an alert of either kind has been shown.
  bool alerted() const;
};

// What the operator sees of the window's controls.
struct Controls {
  bool button = false;  // the start button is enabled
  bool close = false;   // the window offers its close control
  std::string label;

  bool operator==(const Controls&) const = default;
};
Controls controlsOf(const Delegate& delegate);
std::ostream& operator<<(std::ostream& out, const Controls& controls);

// The state right after launch: both controls enabled, the introduction in the label.
Controls ready();

// Nothing running, an x86_64 machine, the given home directory; the engine's defaults.
ShellEnvironment quietMachine(const std::string& home);

// The directory the chooser is expected to start in for `home`.
std::string expectedStartDirectory(const std::string& home);

// Writes `bundle`/Contents/Info.plist: a dictionary of these text members.
void writeInfoPlist(const std::string& bundle,
                    const std::vector<std::pair<std::string, std::string>>& members);

// A point where the run's thread waits until the test lets it go on. Copies share one gate.
class Gate {
 public:
  Gate();
  // On the run's thread: marks the gate reached and blocks until it is opened.
  void pass() const;
  bool reached() const;
  void open() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Opens its gate at destruction. Declared after the delegate, it lets a run that a failed
// assertion left waiting go on, so that the delegate's destructor can wait for it.
struct OpenAtExit {
  Gate gate;
  ~OpenAtExit() { gate.open(); }
};

// A free-space query for EngineOptions::freeSpace that waits at `gate` until the test opens it,
// then finds no room: the run stops at its space check, after the trees were read.
std::function<int64_t(const std::string& path)> noRoomAfter(const Gate& gate);

// The sample packages, served in `mode` with the build's server certificate.
PackageServerOptions samplePackages(const std::string& mode = "normal");

// Types `path` into the chooser's file name field, as an operator can.
void typeInto(ApplicationChooser& chooser, const std::string& path);

// Processes events until `condition` holds; false when it still does not after `seconds`.
bool waitUntil(const std::function<bool()>& condition, int seconds = 300);

}  // namespace corvane::test
