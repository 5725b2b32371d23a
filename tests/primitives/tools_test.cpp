#include "primitives/tools.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane {
namespace {

TEST(Tools, SystemToolsAndOurOwnBesideTheProgram) {
  // This test program sits in the build tree's tests/, a sibling of bin/, so the program's own
  // tools resolve to the build tree's tool directory.
  Tools tools = Tools::installed();
  const std::string own = std::filesystem::weakly_canonical(CORVANE_TEST_TOOL_DIR).string();
  EXPECT_EQ(tools.du, "/usr/bin/du");
  EXPECT_EQ(tools.tar, "/usr/bin/tar");
  EXPECT_EQ(tools.ditto, own + "/ditto");
  EXPECT_EQ(tools.codesign, own + "/codesign");
  EXPECT_EQ(tools.lipo, own + "/lipo");
  EXPECT_EQ(tools.gunzip, own + "/gunzip");

  Tools standIns = Tools::inDirectory("/t/bin");
  EXPECT_EQ(standIns.du, "/t/bin/du");
  EXPECT_EQ(standIns.tar, "/t/bin/tar");
  EXPECT_EQ(standIns.ditto, "/t/bin/ditto");
  EXPECT_EQ(standIns.codesign, "/t/bin/codesign");
  EXPECT_EQ(standIns.lipo, "/t/bin/lipo");
  EXPECT_EQ(standIns.gunzip, "/t/bin/gunzip");
}

}  // namespace
}  // namespace corvane
