// The operator flow behind the button: the running tests, the chooser, the run on its worker
// thread, the alerts and the controls before, during and after, with dialogs answered from a
// script and the real engine doing the repair.
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/repair_error.h"
#include "common/settings.h"
#include "package/package.h"
#include "primitives/app_info.h"
#include "primitives/host.h"
#include "tests/server/package_server.h"
#include "tests/shell/shell_fixture.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// The four texts in the order in which a successful run reports them. A failed run stops part of
// the way, and the last one shown stays in the window's label.
const std::string backingUp = "正在备份本机数据和旧版应用……";
const std::string downloading = "备份完成，正在下载并校验官网 21.8.3……";
const std::string committing = "校验通过，正在完成升级；歌词和账号数据保持原位……";
const std::string finished =
    "已修复并升级到 21.8.3；全部数据保留。以后发现新版时可自行选择更新或暂不更新。";

// A delegate with its window built, on a machine the test describes.
struct Flow {
  // Declared before the delegate, which is given a reference to it: members are destroyed in
  // reverse, so the dialogs outlive the delegate.
  ScriptedDialogs dialogs;
  Delegate delegate;
  std::vector<std::string> statuses;

  // The window is built first and the recorder connected afterwards, so `statuses` holds only what
  // is shown from then on, which is the progress of runs.
  explicit Flow(ShellEnvironment environment) : delegate(dialogs, std::move(environment)) {
    delegate.launchFinished();
    QObject::connect(&delegate, &Delegate::statusShown,
                     [this](const QString& text) { statuses.push_back(text.toStdString()); });
  }

  // Clicks the button and waits for the run's alert.
  void runToAlert() {
    // click() returns while the run is still on its worker thread; the wait below lets its reports
    // and its alert come in.
    delegate.button()->click();
    ASSERT_TRUE(waitUntil([this] { return dialogs.alerted(); })) << "no alert came";
  }
};

// ---- Running tests and the chooser ---------------------------------------------------------

struct RunningRow {
  const char* name;
  bool target;
  bool serato;
  std::string alert;
};
// GoogleTest finds this overload by its name and prints the row's name where it would otherwise
// dump bytes.
void PrintTo(const RunningRow& row, std::ostream* out) { *out << row.name; }

class RunningApplications : public testing::TestWithParam<RunningRow> {};

TEST_P(RunningApplications, AlertWithoutChooserAndControlsUnchanged) {
  const RunningRow& row = GetParam();
  TempDir home;
  std::vector<std::string> asked;
  ShellEnvironment environment = quietMachine(home.path());
  environment.ensureStopped = [&] {
    asked.push_back("target");
    if (row.target) throw RepairError(targetRunningMessage);
  };
  environment.isRunning = [&](const std::string& bundleID) {
    asked.push_back(bundleID);
    return row.serato && bundleID == seratoID;
  };
  Flow flow(std::move(environment));

  flow.delegate.button()->click();

  // The whole list is compared: a single failure event means that no chooser was shown before or
  // after it.
  EXPECT_EQ(flow.dialogs.events, std::vector<std::string>{failureEvent(row.alert)});
  // Once the target is found running, the second question is not asked. The TargetAndSerato row
  // therefore expects just "target", although both are running.
  const std::vector<std::string> expected =
      row.target ? std::vector<std::string>{"target"} : std::vector<std::string>{"target", seratoID};
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(controlsOf(flow.delegate), ready());
  EXPECT_FALSE(flow.delegate.running());
}

// The third row settles which message wins when both applications run. The generator turns the
// row's name into the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Flow, RunningApplications,
    testing::Values(RunningRow{"Target", true, false, targetRunningMessage},
                    RunningRow{"Serato", false, true, seratoRunningMessage},
                    RunningRow{"TargetAndSerato", true, true, targetRunningMessage}),
    [](const testing::TestParamInfo<RunningRow>& info) { return std::string(info.param.name); });

TEST(Flow, CancelledOrEmptyChoiceShowsNothingAndTheNextClickStartsOver) {
  TempDir home;
  int targetTests = 0;
  int seratoTests = 0;
  bool targetRunning = false;
  ShellEnvironment environment = quietMachine(home.path());
  environment.ensureStopped = [&] {
    ++targetTests;
    if (targetRunning) throw RepairError(targetRunningMessage);
  };
  // The comma operator counts the call and then answers false.
  environment.isRunning = [&](const std::string&) { return ++seratoTests, false; };
  Flow flow(std::move(environment));
  // Two ways of choosing nothing: no value, as when the chooser is cancelled, and an empty path.
  // Neither may start a run or raise an alert.
  flow.dialogs.choices = {std::nullopt, std::string()};
  const std::string chooser = "choose: " + expectedStartDirectory(home.path()) + " | " + chooserMessage;

  flow.delegate.button()->click();
  flow.delegate.button()->click();
  EXPECT_EQ(flow.dialogs.events, (std::vector<std::string>{chooser, chooser}));
  EXPECT_EQ(controlsOf(flow.delegate), ready());
  EXPECT_FALSE(flow.delegate.running());

  // The lambda above holds this flag by reference, so the change takes effect in the delegate's
  // own copy of the environment.
  targetRunning = true;
  flow.delegate.button()->click();
  EXPECT_EQ(flow.dialogs.events,
            (std::vector<std::string>{chooser, chooser, failureEvent(targetRunningMessage)}));
  // Three clicks test the target three times, so no answer is kept from an earlier click. The
  // third stops there, which leaves the other count at two.
  EXPECT_EQ(targetTests, 3);
  EXPECT_EQ(seratoTests, 2);
  EXPECT_EQ(controlsOf(flow.delegate), ready());
  EXPECT_FALSE(fs::exists(home / "Library")) << "the flow itself never writes";
}

// ---- Failed runs ---------------------------------------------------------------------------

TEST(Flow, RunUnderWayDisablesBothControlsAndRefusesToClose) {
  CustomerMachine machine;
  // Declared before the flow so that it is still there while the worker waits on it.
  Gate gate;
  ShellEnvironment environment = quietMachine(machine.home);
  // The run waits inside the engine, where it asks for the free space, until the test opens
  // the gate; then it finds none.
  environment.engine.freeSpace = noRoomAfter(gate);
  Flow flow(std::move(environment));
  // Declared after the flow, hence destroyed before it. If an assertion leaves the test early, the
  // gate is opened first; otherwise the delegate's destructor would wait for a run that is itself
  // waiting at the gate.
  OpenAtExit opener{gate};
  flow.dialogs.choices = {machine.application};

  flow.delegate.button()->click();
  // A run that fails before the gate ends the wait too.
  ASSERT_TRUE(waitUntil([&] { return gate.reached() || !flow.delegate.running(); }));
  // If the run ended early, the recorded events printed here include the alert that tells why.
  ASSERT_TRUE(gate.reached()) << testing::PrintToString(flow.dialogs.events);
  EXPECT_TRUE(flow.delegate.running());
  // The label still holds the introduction, since the free space is asked for before the first
  // status is reported.
  EXPECT_EQ(controlsOf(flow.delegate),
            (Controls{.button = false, .close = false, .label = introduction}));
  // close() returns false when the window refuses the close event.
  EXPECT_FALSE(flow.delegate.window()->close());
  EXPECT_TRUE(flow.delegate.window()->isVisible());
  flow.delegate.button()->click();  // disabled: no second run, no second chooser

  gate.open();
  ASSERT_TRUE(waitUntil([&] { return flow.dialogs.alerted(); }));
  // One chooser and one alert: the click made during the run added nothing.
  EXPECT_EQ(flow.dialogs.events.size(), 2u);
  EXPECT_EQ(flow.dialogs.events.back(),
            failureEvent("磁盘空间不足，无法保证完整备份；请释放空间后重试。"));
  EXPECT_EQ(controlsOf(flow.delegate), ready());
  EXPECT_FALSE(flow.delegate.running());
}

TEST(Flow, DelegateDiscardedMidRunWaitsForTheRunAndShowsNothingAfterwards) {
  CustomerMachine machine;
  Gate gate;
  // Written on the worker thread and read by the test's thread, hence atomic.
  std::atomic<bool> pastGate = false;
  ShellEnvironment environment = quietMachine(machine.home);
  // Waits at the gate, notes that it got through, then reports no space so that the run ends in
  // failure soon after.
  environment.engine.freeSpace = [&](const std::string&) -> int64_t {
    gate.pass();
    pastGate = true;
    return 0;
  };
  // The parts are held separately, not in a Flow, so that the delegate can be destroyed alone and
  // the events still read afterwards.
  ScriptedDialogs dialogs;
  auto delegate = std::make_unique<Delegate>(dialogs, std::move(environment));
  delegate->launchFinished();
  // Comes after the delegate for the same reason of destruction order as in the test above.
  OpenAtExit opener{gate};
  dialogs.choices = {machine.application};

  delegate->button()->click();
  ASSERT_TRUE(waitUntil([&] { return gate.reached() || !delegate->running(); }));
  ASSERT_TRUE(gate.reached()) << testing::PrintToString(dialogs.events);
  // The gate has to be opened from another thread, as the reset below blocks this one. The pause
  // of 200 ms gives the destructor time to begin while the run is still held.
  std::thread opening([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.open();
  });
  delegate.reset();
  // Joined before any assertion could leave the test: destroying a joinable thread ends the whole
  // program.
  opening.join();
  EXPECT_TRUE(pastGate) << "the delegate went before its run had finished";

  // The run's completion and last reports were addressed to the delegate: none may arrive.
  waitUntil([] { return false; }, 1);
  // The condition above is never met, so the wait lasts its full time and lets queued deliveries
  // come in. The one event is the chooser; a second would be an alert from the discarded run.
  EXPECT_EQ(dialogs.events.size(), 1u) << testing::PrintToString(dialogs.events);
}

TEST(Flow, BundleThatIsNotTheOldVersionFailsWithItsSentence) {
  TempDir home;
  const std::string bundle = home / "Applications/Corvane.app";
  // The identifier is the right one and only the version differs, so the refusal must come from
  // the version.
  writeInfoPlist(bundle, {{"CFBundleIdentifier", corvaneID},
                          {"CFBundleShortVersionString", "21.8.3"}});
  Flow flow(quietMachine(home.path()));
  flow.dialogs.choices = {bundle};

  flow.runToAlert();

  EXPECT_EQ(flow.dialogs.events.back(),
            failureEvent("此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。"));
  // No status at all: the bundle is refused before the backup is announced.
  EXPECT_TRUE(flow.statuses.empty());
  EXPECT_EQ(controlsOf(flow.delegate), ready());
}

TEST(Flow, PlatformErrorReachesTheAlertAsThePlatformDescribesIt) {
  CustomerMachine machine("Corvane.app", false);
  // A plain file in the place of the directory makes the platform refuse the backup.
  writeFile(machine.backupRoot, "a file where the backup root belongs");
  // The same job is first run directly on the engine to learn the platform's wording, which is
  // then expected in the alert. This relies on the first attempt leaving the machine as it was, so
  // that the second meets the same obstacle.
  const Repair sameJob{.application = machine.application,
                       .data = machine.data,
                       .backupRoot = machine.backupRoot,
                       .package = Package::intel(),
                       .status = [](const std::string&) {}};
  std::string expected;
  try {
    sameJob.perform(std::nullopt, false, false, EngineOptions(Tools::installed()));
    FAIL() << "the run was expected to fail";
  } catch (const std::exception& error) {
    expected = operatorText(error);
  }
  // Checks that the direct run failed with the kind of message meant here, so that two equal but
  // unrelated errors do not pass.
  ASSERT_TRUE(expected.starts_with("无法")) << expected;
  Flow flow(quietMachine(machine.home));
  flow.dialogs.choices = {machine.application};

  flow.runToAlert();

  EXPECT_EQ(flow.dialogs.events.back(), failureEvent(expected));
  EXPECT_EQ(controlsOf(flow.delegate), ready());
}

TEST(Flow, FailedDownloadLeavesTheLastStatusInTheLabel) {
  CustomerMachine machine;
  PackageServer server(samplePackages("404"));
  ShellEnvironment environment = quietMachine(machine.home);
  // Sends the download to the test's own server in place of the public site.
  environment.engine.download.publicBase = server.publicBase();
  Flow flow(std::move(environment));
  flow.dialogs.choices = {machine.application};

  flow.runToAlert();

  // The third status is missing, so the run stopped before anything was committed.
  EXPECT_EQ(flow.statuses, (std::vector<std::string>{backingUp, downloading}));
  EXPECT_EQ(flow.dialogs.events.back(), failureEvent("官网更新下载失败，请稍后重试。"));
  // Unlike the failures before the first status, where the introduction is back on show, the label
  // keeps the step that failed. The button is enabled for another try.
  EXPECT_EQ(controlsOf(flow.delegate), (Controls{.button = true, .close = true, .label = downloading}));
  EXPECT_TRUE(flow.delegate.window()->close()) << "closing is allowed again";
}

// ---- Successful runs -----------------------------------------------------------------------

struct SuccessRow {
  const char* name;
  bool arm;         // the processor test's answer
  bool withData;    // whether the customer has a data directory (and Library at all)
  int answer;       // the success alert's answer
};
void PrintTo(const SuccessRow& row, std::ostream* out) { *out << row.name; }

class SuccessfulRun : public testing::TestWithParam<SuccessRow> {};

TEST_P(SuccessfulRun, UpgradesWithThisMachinesPackageAndOffersToOpen) {
  const SuccessRow& row = GetParam();
  CustomerMachine machine("Corvane.app", row.withData);
  PackageServer server(samplePackages());
  ShellEnvironment environment = quietMachine(machine.home);
  environment.armMachine = [&] { return row.arm; };
  environment.engine.download.publicBase = server.publicBase();
  Flow flow(std::move(environment));
  flow.dialogs.choices = {machine.application};
  flow.dialogs.successAnswer = row.answer;
  // Taken while the alert is up, because the controls must already be in their final state before
  // the operator answers. Reading them only afterwards would miss a late change.
  Controls duringAlert;
  flow.dialogs.duringAlert = [&] { duringAlert = controlsOf(flow.delegate); };

  flow.runToAlert();

  // Chooser and success alert make two events; the answer 0 adds the launch as a third.
  ASSERT_EQ(flow.dialogs.events.size(), row.answer == 0 ? 3u : 2u) << testing::PrintToString(flow.dialogs.events);
  EXPECT_EQ(flow.statuses, (std::vector<std::string>{backingUp, downloading, committing, finished}));
  const std::string& alert = flow.dialogs.events[1];
  const std::string prefix = "success: " + successTitle + " | " + successText;
  const std::string buttons = " | 打开Corvane | 稍后打开";
  ASSERT_TRUE(alert.starts_with(prefix) && alert.ends_with(buttons)) << alert;
  // The backup's directory has a name that the test cannot know beforehand, so it is cut out of
  // the alert's text. The check just above is fatal because the lengths subtracted here depend on
  // it.
  const std::string backup = alert.substr(prefix.size(), alert.size() - prefix.size() - buttons.size());
  EXPECT_EQ(fs::path(backup).parent_path(), machine.backupRoot);
  EXPECT_TRUE(fs::is_directory(backup + "/application.app"));
  // A customer without data gets a backup without a data directory, not an empty one.
  EXPECT_EQ(fs::exists(backup + "/data"), row.withData);
  // The package kept in the backup shows which of the two was downloaded, and so that the
  // processor test's answer was followed.
  const Package& expected = row.arm ? Package::arm() : Package::intel();
  EXPECT_TRUE(fs::is_regular_file(backup + "/" + expected.name)) << "downloaded " << expected.name;
  // Read at the path originally chosen: the new version takes the old one's place.
  EXPECT_EQ(appInfo(machine.application).text("CFBundleShortVersionString"), "21.8.3");

  // After success the button stays disabled, whereas a failed run enables it again; the window can
  // be closed in both cases.
  const Controls finishedState{.button = false, .close = true, .label = finished};
  EXPECT_EQ(duringAlert, finishedState);
  EXPECT_EQ(controlsOf(flow.delegate), finishedState);
  if (row.answer == 0) {
    EXPECT_EQ(flow.dialogs.events[2], "launch: " + machine.application);
  }
  EXPECT_FALSE(flow.delegate.running());
}

// The backup lies in the customer's home folder, whose name is the customer's: here it hides
// the text after it on a terminal and starts a second line. The alert shows it as names are shown.
TEST(Flow, SuccessAlertShowsTheBackupLocationAsNamesAreShown) {
  CustomerMachine machine;
  TempDir links;
  const std::string home = links / "home\x1b[8m\n备份位置：";
  makeSymlink(machine.home, home);
  PackageServer server(samplePackages());
  ShellEnvironment environment = quietMachine(home);
  environment.engine.download.publicBase = server.publicBase();
  Flow flow(std::move(environment));
  flow.dialogs.choices = {machine.application};

  flow.runToAlert();

  ASSERT_EQ(flow.dialogs.events.size(), 2u) << testing::PrintToString(flow.dialogs.events);
  const std::string prefix = "success: " + successTitle + " | " + successText + links.path() +
                             "/home\\x1b[8m\\n备份位置：/Library/Application Support/CorvaneUpdateRecovery/backup-";
  EXPECT_TRUE(flow.dialogs.events[1].starts_with(prefix)) << flow.dialogs.events[1];
  EXPECT_EQ(appInfo(machine.application).text("CFBundleShortVersionString"), "21.8.3");
}

// ---- A package file the engineer brings ----------------------------------------------------

struct PackageFileRow {
  const char* name;
  // Puts the file to give in `dir` and returns its path.
  std::function<std::string(const std::string& dir)> make;
  std::string alert;  // "" for a successful run
};
void PrintTo(const PackageFileRow& row, std::ostream* out) { *out << row.name; }

class PackageFile : public testing::TestWithParam<PackageFileRow> {};

const std::string intelPackage() { return buildPath("sample/packages/" + Package::intel().name); }

// The window names the file before the run; the run installs it, proved against the catalogue,
// and downloads nothing (the server would refuse every request). A file that fails the proof is
// refused with the catalogue's sentence and changes nothing; a link or a pipe is refused at the
// click, before the chooser, without waiting on it.
TEST_P(PackageFile, IsNamedBeforeTheRunAndProvedAsADownloadIs) {
  const PackageFileRow& row = GetParam();
  CustomerMachine machine;
  TempDir dir;
  const std::string file = row.make(dir.path());
  TempDir logs;
  PackageServerOptions served = samplePackages("404");
  served.requestLog = logs / "requests.jsonl";
  PackageServer server(served);
  ShellEnvironment environment = quietMachine(machine.home);
  environment.engine.download.publicBase = server.publicBase();
  environment.packageFile = file;
  Flow flow(std::move(environment));
  flow.dialogs.choices = {machine.application};
  ASSERT_NE(flow.delegate.packageFileNotice(), nullptr);
  EXPECT_EQ(flow.delegate.packageFileNotice()->text().toStdString(),
            "本次修复将使用更新包文件“" + file + "”，不会下载。");
  EXPECT_FALSE(flow.delegate.packageFileNotice()->isHidden());
  const std::string before = machine.snapshot();

  const auto start = std::chrono::steady_clock::now();
  flow.runToAlert();

  EXPECT_FALSE(fs::exists(served.requestLog)) << "nothing was downloaded";
  if (row.alert.empty()) {
    ASSERT_EQ(flow.dialogs.events.size(), 2u) << testing::PrintToString(flow.dialogs.events);
    EXPECT_TRUE(flow.dialogs.events[1].starts_with("success: ")) << flow.dialogs.events[1];
    EXPECT_EQ(appInfo(machine.application).text("CFBundleShortVersionString"), "21.8.3");
    return;
  }
  EXPECT_EQ(flow.dialogs.events.back(), failureEvent(row.alert));
  EXPECT_EQ(machine.snapshot(), before);
  if (row.alert != "更新包校验失败，旧版及数据未改动。") {
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(flow.dialogs.events.size(), 1u) << "no chooser: " << testing::PrintToString(flow.dialogs.events);
  }
}

const std::string notAPlainFile = "指定的更新包文件不是普通文件（不能是链接或管道），修复未开始。";

INSTANTIATE_TEST_SUITE_P(
    Flow, PackageFile,
    testing::Values(
        PackageFileRow{"good", [](const std::string& dir) {
                         const std::string copy = dir + "/from-a-stick.tar.gz";
                         fs::copy_file(intelPackage(), copy);
                         return copy;
                       }, ""},
        PackageFileRow{"wrong", [](const std::string&) {
                         return buildPath("sample/packages/" + Package::arm().name);
                       }, "更新包校验失败，旧版及数据未改动。"},
        PackageFileRow{"link", [](const std::string& dir) {
                         makeSymlink(intelPackage(), dir + "/link.tar.gz");
                         return dir + "/link.tar.gz";
                       }, notAPlainFile},
        PackageFileRow{"fifo", [](const std::string& dir) {
                         const std::string fifo = dir + "/fifo.tar.gz";
                         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                         return fifo;
                       }, notAPlainFile}),
    [](const testing::TestParamInfo<PackageFileRow>& info) { return std::string(info.param.name); });

// Two rows are enough to give each condition both of its values: the first has data and opens at
// once, the second has the other processor, no data and opens later.
INSTANTIATE_TEST_SUITE_P(
    Flow, SuccessfulRun,
    testing::Values(SuccessRow{"IntelOpenNow", false, true, 0},
                    SuccessRow{"ArmNoDataOpenLater", true, false, 1}),
    [](const testing::TestParamInfo<SuccessRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
