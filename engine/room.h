// Whether a volume has the room a run is about to take there.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace corvane {

// Fails with RepairError `refusal` unless the file system that holds `place` has strictly more
// room than the sum of `parts` and a margin of 512 MiB kept free beyond what a run writes there.
// A sum too large to count is certainly not below the free space. The free space is
// `freeSpace(place)` when that is set (a test seam), else platform::freeSpace. Returns what is
// left beyond the parts and the margin, more than 0.
int64_t requireRoom(const std::string& place, std::initializer_list<int64_t> parts,
                 const std::function<int64_t(const std::string&)>& freeSpace, const std::string& refusal);

// What a run may still write on the file system that holds `place` with that margin kept free:
// the free space (as requireRoom reads it) less 512 MiB, 0 at least.
int64_t roomBeyondMargin(const std::string& place, const std::function<int64_t(const std::string&)>& freeSpace);

}  // namespace corvane
