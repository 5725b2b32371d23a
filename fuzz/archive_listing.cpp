// The listing checks run before anything is extracted: `tar -tzf` output in, one bundle name
// or one of the two refusals out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/repair_error.h"
#include "engine/archive_listing.h"
#include "fuzz/invariant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  try {
    const std::string name = corvane::archiveBundleName(listing);
    // One path segment ending in .app, never a step up ...
    FUZZ_EXPECT(name.ends_with(".app") && name.find('/') == std::string::npos);
    FUZZ_EXPECT(name.find('\n') == std::string::npos && name != "..");
    // ... and every member lies below it, with no ".." anywhere.
    std::string_view rest = listing;
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.empty()) continue;
      FUZZ_EXPECT(line.starts_with(name) && (line.size() == name.size() || line[name.size()] == '/'));
      FUZZ_EXPECT(line != ".." && !line.starts_with("../") && !line.ends_with("/..") &&
                  line.find("/../") == std::string_view::npos);
    }
  } catch (const corvane::RepairError& error) {
    FUZZ_EXPECT(error.message() == "更新包路径校验失败。" || error.message() == "更新包应用结构无效。");
  }
  return 0;
}
