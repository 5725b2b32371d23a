// A running target application stops the run before anything is written, and again just before
// the exchange. These cases start a real process from a bundle with the target's identifier,
// which every other run on the machine would see, so they run alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/engine/customer_machine.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

const std::string stillRunning = "Corvane仍在运行，请退出Corvane后重试；不会强制结束进程。";

TEST(RunningTarget, StopsTheRunBeforeAnythingIsWritten) {
  CustomerMachine machine;
  TargetBundle target(machine.home);
  ASSERT_EQ(shell(target.startCommand()), 0);
  ASSERT_TRUE(target.waitUntilRunning());
  const DriverRun run = machine.repair(sampleArchiveArguments("intel"));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, stillRunning);
  EXPECT_FALSE(fs::exists(machine.backupRoot));
}

// Started while the staged bundle is being validated (from the lipo call, the last step before
// the recheck): the run stops before the exchange, the old bundle in place.
TEST(RunningTarget, StartedAfterValidationStopsTheRunBeforeTheExchange) {
  CustomerMachine machine;
  TargetBundle target(machine.home);
  ToolDirectory tools;
  tools.replace("lipo", target.startCommand() + "\nexec \"$REAL\" \"$@\"");
  const std::string before = machine.snapshot();

  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), tools.arguments()));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, stillRunning);
  EXPECT_EQ(run.statuses.size(), 2u) << run.output;
  EXPECT_EQ(machine.snapshot(), before);
}

}  // namespace
}  // namespace corvane::test
