/*
 * Measures a tree by running du and turning the KiB count that opens its report into bytes,
 * refusing a count that is malformed or too large for 64 bits.
 */
#include "primitives/disk_usage.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "common/repair_error.h"
#include "platform/file_system.h"
#include "primitives/run.h"
#include "primitives/white_space.h"

namespace corvane {
namespace {

const std::string spaceUnknown = "无法核对备份空间。";

std::optional<int64_t> signedDecimal(std::string_view text) {
  std::string_view digits = text;
  // Only one sign is dropped for the digit test, so "+-8" fails here; from_chars would read it as
  // -8 once the "+" is gone.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a leading "-" but not a "+".
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still exceed 64 bits, which from_chars reports as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int64_t allocated(const std::string& du, const std::string& location) {
  if (!platform::exists(location)) return 0;
  return reportedBytes(run(du, {"-sk", location}));
}

int64_t reportedBytes(const std::string& report) {
  const std::vector<std::string> fields = splitAtWhiteSpace(report);
  const std::optional<int64_t> kibibytes = signedDecimal(fields.empty() ? "" : fields.front());
  require(kibibytes.has_value(), spaceUnknown);
  int64_t bytes = 0;
  // A count of 4 gives 4096.
  require(!__builtin_mul_overflow(*kibibytes, 1024, &bytes), spaceUnknown);
  return bytes;
}

}  // namespace corvane
