// The reading of `du -sk` output for the backup's space check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/repair_error.h"
#include "primitives/disk_usage.h"
#include "fuzz/invariant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string report(reinterpret_cast<const char*>(data), size);
  try {
    const int64_t bytes = corvane::reportedBytes(report);
    // Whole KiB, and the report starts (after white space) with a number of them.
    FUZZ_EXPECT(bytes % 1024 == 0);
    FUZZ_EXPECT(report.find_first_of("0123456789") != std::string::npos);
  } catch (const corvane::RepairError& error) {
    FUZZ_EXPECT(error.message() == "无法核对备份空间。");
  }
  return 0;
}
