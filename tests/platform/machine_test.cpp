// The machine's processors: their name as uname gives it, the arm64 capability that follows from
// it, and the count this process may run on, which follows its affinity.
#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "platform/process.h"
#include "tests/platform/hostile_files.h"

namespace corvane::platform {
namespace {

TEST(Machine, NameAndArm64CapabilityAreUnames) {
  const ProcessOutput uname = runProcess("/usr/bin/uname", {"-m"});
  ASSERT_EQ(uname.status, 0);
  EXPECT_EQ(machineName() + "\n", uname.bytes);
  const bool arm = machineName() == "aarch64" || machineName() == "arm64";
  EXPECT_EQ(arm64Capability(), std::optional<int32_t>(arm ? 1 : 0));
}

// Narrowed to one processor, then to two where there are two, the count follows; the machine
// may have more.
TEST(Machine, UsableProcessorsFollowTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usableProcessors(), static_cast<unsigned>(CPU_COUNT(&all)));
  for (int wanted : {1, 2}) {
    if (CPU_COUNT(&all) < wanted) continue;
    const std::string counted = test::inChildProcess([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; taken < wanted; ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        CPU_SET(cpu, &some);
        ++taken;
      }
      if (::sched_setaffinity(0, sizeof some, &some) != 0) return std::string("sched_setaffinity failed");
      return std::to_string(usableProcessors());
    });
    EXPECT_EQ(counted, std::to_string(wanted));
  }
}

}  // namespace
}  // namespace corvane::platform
