// repair-driver refuses a command line it cannot run, before any repair begins.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/engine/customer_machine.h"

namespace corvane::test {
namespace {

// Exit status 2 sets a refused command line apart from a repair that began and failed, which ends
// with 1.
TEST(DriverUsage, BadCommandLinesExitWith2AndTouchNothing) {
  CustomerMachine machine;
  const std::vector<std::string> locations = {"--application", machine.application, "--data", machine.data,
                                              "--backup-root", machine.backupRoot};
  // In order: nothing at all, a missing location, an unknown option, an option without its value,
  // an unknown family, a package name without digest and size, and two numbers that do not parse;
  // "12abc" shows that leading digits are not enough.
  const std::vector<std::vector<std::string>> commandLines = {
      {},
      {"--application", machine.application, "--data", machine.data},
      joined(locations, {"--frobnicate"}),
      joined(locations, {"--archive"}),
      joined(locations, {"--package", "sparc"}),
      joined(locations, {"--package-name", "x.app.tar.gz"}),
      joined(locations, {"--package-name", "x", "--package-sha", "0", "--package-bytes", "many"}),
      joined(locations, {"--free-space", "12abc"}),
  };
  const std::string before = machine.snapshot();
  for (const auto& arguments : commandLines) {
    const DriverRun run = runDriver(arguments);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("usage: repair-driver"), std::string::npos);
  }
  // The snapshot covers only application and data, so the backup root needs its own check.
  EXPECT_FALSE(std::filesystem::exists(machine.backupRoot));
  EXPECT_EQ(machine.snapshot(), before);
}

}  // namespace
}  // namespace corvane::test
