#include "platform/machine.h"

#include <sys/utsname.h>

#include <cstring>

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

}  // namespace corvane::platform
