/*
 * Checks the rule that decides ARM from a queried capability, and the machine's own answer against
 * the architecture of the build.
 */
#include "primitives/host.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Host, ArmDecisionNeedsASuccessfulQueryGivingExactlyOne) {
  struct Case {
    std::optional<int32_t> capability;
    bool arm;
  } cases[] = {{std::nullopt, false}, {0, false}, {1, true}, {2, false}, {-1, false}};
  // The -99 labels the failed query in a message, as no row uses it.
  for (const Case& c : cases) EXPECT_EQ(armDecision(c.capability), c.arm) << c.capability.value_or(-99);
#if defined(__aarch64__)
  EXPECT_TRUE(armMachine());
#else
  EXPECT_FALSE(armMachine());
#endif
}

}  // namespace
}  // namespace corvane
