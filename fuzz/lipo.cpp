// The architecture reader of our lipo, on the head of an image. The same bytes are read as a
// whole file, as the head of a longer one and as a file cut short inside them.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/invariant.h"
#include "tools/lipo/architectures.h"

namespace {

std::optional<std::vector<std::string>> names(std::string_view head, uint64_t fileSize) {
  try {
    return corvane::lipo::architectures(head, fileSize);
  } catch (const corvane::lipo::UnrecognizedFormat&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto whole = names(head, size);
  if (whole) {
    // At least one name, none empty, never more slices than a fat file can hold.
    FUZZ_EXPECT(!whole->empty() && whole->size() <= 42);
    for (const std::string& name : *whole) FUZZ_EXPECT(!name.empty());
    // A longer file can only have more room for its slices: the same answer.
    FUZZ_EXPECT(names(head, std::numeric_limits<uint64_t>::max()) == whole);
  }
  (void)names(head, size / 2);
  return 0;
}
