/*
 * Weighs a volume's free space against a fixed reserve: one function refuses planned writes that
 * do not fit, the other reports what may still be written.
 */
#include "engine/room.h"

#include <algorithm>

#include "common/repair_error.h"
#include "platform/file_system.h"

namespace corvane {

namespace {

constexpr int64_t margin = int64_t{1} << 29;

int64_t freeSpaceOf(const std::string& place, const std::function<int64_t(const std::string&)>& freeSpace) {
  return freeSpace ? freeSpace(place) : platform::freeSpace(place);
}

}  // namespace

int64_t requireRoom(const std::string& place, std::initializer_list<int64_t> parts,
                    const std::function<int64_t(const std::string&)>& freeSpace, const std::string& refusal) {
  int64_t required = margin;
  // An overflowing sum is refused here, since a wrapped total could be negative and pass the
  // comparison below.
  for (int64_t part : parts) require(!__builtin_add_overflow(required, part, &required), refusal);
  const int64_t free = freeSpaceOf(place, freeSpace);
  require(required < free, refusal);
  return free - required;
}

int64_t roomBeyondMargin(const std::string& place, const std::function<int64_t(const std::string&)>& freeSpace) {
  int64_t room = 0;
  if (__builtin_sub_overflow(freeSpaceOf(place, freeSpace), margin, &room)) return 0;
  // With 300 MiB free the difference is -212 MiB, which becomes 0.
  return std::max<int64_t>(room, 0);
}

}  // namespace corvane
