// The machine's processors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::platform {

// The arm64 capability value: 1 on an arm64 machine, 0 on any other; nothing when the query
// fails. Realised with uname(): machine "aarch64" or "arm64" gives 1.
std::optional<int32_t> arm64Capability();

// The processor's name as the kernel gives it (uname's machine: "x86_64", "aarch64"), or
// "unknown" when the query fails.
std::string machineName();

// The processors this process may run on: its affinity (sched_getaffinity), which taskset and
// cgroups narrow; the machine's count when the query fails; at least 1.
unsigned usableProcessors();

}  // namespace corvane::platform
