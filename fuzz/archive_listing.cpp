// The listing checks run before anything is extracted: `tar -tvzf --quoting-style=c` output in,
// one bundle name and the unpacked size, or one of the two refusals out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/repair_error.h"
#include "common/utf8.h"
#include "engine/archive_listing.h"
#include "fuzz/invariant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  try {
    const corvane::ArchiveListing checked = corvane::checkedListing(listing, corvane::gnuTar());
    const std::string& name = checked.bundleName;
    // One path segment ending in .app, never a step up, and nothing a line or a path could hide,
    // in text that a record can name ...
    FUZZ_EXPECT(name.ends_with(".app") && name.find('/') == std::string::npos);
    FUZZ_EXPECT(name.find('\0') == std::string::npos && name != "..");
    FUZZ_EXPECT(corvane::isValidUTF8(name));
    // ... and every member counted in whole blocks, at least one, unless the sum saturated.
    FUZZ_EXPECT((checked.unpackedBytes >= 4096 && checked.unpackedBytes % 4096 == 0) ||
                checked.unpackedBytes == INT64_MAX);
  } catch (const corvane::RepairError& error) {
    FUZZ_EXPECT(error.message() == "更新包路径校验失败。" || error.message() == "更新包应用结构无效。");
  }
  return 0;
}
