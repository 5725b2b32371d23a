#include "engine/room.h"

#include "common/repair_error.h"
#include "platform/file_system.h"

namespace corvane {

void requireRoom(const std::string& place, std::initializer_list<int64_t> parts,
                 const std::function<int64_t(const std::string&)>& freeSpace, const std::string& refusal) {
  constexpr int64_t margin = int64_t{1} << 29;
  int64_t required = margin;
  for (int64_t part : parts) require(!__builtin_add_overflow(required, part, &required), refusal);
  const int64_t free = freeSpace ? freeSpace(place) : platform::freeSpace(place);
  require(required < free, refusal);
}

}  // namespace corvane
