// The two running tests against real processes: a program started from inside a bundle that
// carries the target's identifier, and one from a bundle that carries Serato DJ's. While such a
// process runs every repair on this machine refuses to start, so this program runs alone.
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/settings.h"
#include "primitives/host.h"
#include "tests/shell/shell_fixture.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// /bin/sleep, started from Contents/MacOS of a bundle with `identifier`; ended at destruction.
class RunningBundle {
 public:
  explicit RunningBundle(const std::string& identifier) {
    const std::string bundle = dir_ / "Running.app";
    writeInfoPlist(bundle, {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "sleep"}});
    const std::string executable = bundle + "/Contents/MacOS/sleep";
    makeDirs(bundle + "/Contents/MacOS");
    fs::copy_file("/bin/sleep", executable);
    fs::permissions(executable, fs::perms::owner_all);
    process_.start(QString::fromStdString(executable), {"600"});
    if (!process_.waitForStarted()) throw std::runtime_error("cannot start " + executable);
  }
  ~RunningBundle() {
    process_.kill();
    process_.waitForFinished();
  }

 private:
  TempDir dir_;
  QProcess process_;
};

struct Row {
  const char* name;
  bool target;
  bool serato;
  std::vector<std::string> events;  // with "{chooser}" for the chooser's event
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class RealRunningApplications : public testing::TestWithParam<Row> {};

TEST_P(RealRunningApplications, OnlyTheFirstRunningApplicationIsReported) {
  const Row& row = GetParam();
  std::unique_ptr<RunningBundle> target;
  std::unique_ptr<RunningBundle> serato;
  if (row.target) target = std::make_unique<RunningBundle>(corvaneID);
  if (row.serato) serato = std::make_unique<RunningBundle>(seratoID);
  TempDir home;
  ShellEnvironment environment(Tools::installed());  // the real running tests
  environment.homeDirectory = [&] { return home.path(); };
  ScriptedDialogs dialogs;
  Delegate delegate(dialogs, std::move(environment));
  delegate.launchFinished();

  delegate.button()->click();

  std::vector<std::string> expected = row.events;
  for (std::string& event : expected) {
    if (event == "{chooser}") {
      event = "choose: " + expectedStartDirectory(home.path()) + " | " + chooserMessage;
    }
  }
  EXPECT_EQ(dialogs.events, expected);
  EXPECT_EQ(controlsOf(delegate), ready());
}

INSTANTIATE_TEST_SUITE_P(
    Flow, RealRunningApplications,
    testing::Values(Row{"Target", true, false, {failureEvent(targetRunningMessage)}},
                    Row{"Serato", false, true, {failureEvent(seratoRunningMessage)}},
                    Row{"TargetAndSerato", true, true, {failureEvent(targetRunningMessage)}},
                    Row{"Neither", false, false, {"{chooser}"}}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
