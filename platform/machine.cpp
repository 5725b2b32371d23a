/*
 * Asks the system about its processors afresh on each call; nothing is cached.
 */
#include "platform/machine.h"

#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace corvane::platform {

std::optional<int32_t> arm64Capability() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  bool arm64 = std::strcmp(names.machine, "aarch64") == 0 || std::strcmp(names.machine, "arm64") == 0;
  return arm64 ? 1 : 0;
}

std::string machineName() {
  struct utsname names {};
  return ::uname(&names) == 0 ? std::string(names.machine) : std::string("unknown");
}

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1; an affinity mask
  // allowing CPUs 0 and 3 gives 2.
  return std::max(1u, count > 0 ? static_cast<unsigned>(count) : std::thread::hardware_concurrency());
}

}  // namespace corvane::platform
