// What `du -sk` reports, read as the space checks read it: the first field a signed decimal
// count of KiB, times 1024, or the one refusal.
#include "primitives/disk_usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/repair_error.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

struct ReportCase {
  const char* label;
  std::string report;
  std::optional<int64_t> bytes;  // nothing: refused
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.label; }

class DuReport : public testing::TestWithParam<ReportCase> {};

TEST_P(DuReport, FirstFieldInKibibytesOrRefused) {
  const ReportCase& c = GetParam();
  std::optional<int64_t> read;
  const std::string failure = test::failureOf([&] { read = reportedBytes(c.report); });
  EXPECT_EQ(read, c.bytes);
  EXPECT_EQ(failure, c.bytes ? "nothing thrown" : "RepairError: 无法核对备份空间。");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DuReport,
    testing::Values(ReportCase{"size_tab_path", "12\t/some/path\n", 12 * 1024},
                    ReportCase{"zero", "0\t/empty\n", 0},
                    ReportCase{"plus_sign", "+5\tx\n", 5 * 1024},
                    ReportCase{"minus_sign", "-3\tx\n", -3 * 1024},
                    ReportCase{"leading_blank_lines", "\n\n  40 x", 40 * 1024},
                    ReportCase{"ideographic_space", "7\u3000x", 7 * 1024},
                    ReportCase{"path_with_blanks_and_lines", "8\t/a b\nc\n", 8 * 1024},
                    ReportCase{"largest_that_fits", "9007199254740991\tx", int64_t{9007199254740991} * 1024},
                    ReportCase{"smallest_that_fits", "-9007199254740992\tx", INT64_MIN},
                    ReportCase{"empty", "", std::nullopt},
                    ReportCase{"blank", "  \n", std::nullopt},
                    ReportCase{"word_first", "abc 12", std::nullopt},
                    ReportCase{"digits_then_letters", "12k\tx", std::nullopt},
                    ReportCase{"digits_then_a_byte_not_utf8", "12\xff\tx", std::nullopt},
                    ReportCase{"fullwidth_digits", "\uff11\uff12\tx", std::nullopt},
                    ReportCase{"two_signs", "+-5\tx", std::nullopt},
                    ReportCase{"sign_only", "-\tx", std::nullopt},
                    ReportCase{"decimal_point", "1.5\tx", std::nullopt},
                    ReportCase{"beyond_64_bits", "9223372036854775808\tx", std::nullopt},
                    ReportCase{"kibibytes_fit_bytes_do_not", "9007199254740992\tx", std::nullopt},
                    ReportCase{"negative_bytes_do_not_fit", "-9007199254740993\tx", std::nullopt}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.label); });

// Nothing at the location: 0, and du is not run (a du that cannot start would throw). A tree
// there: what the system's du reports of it, in whole KiB.
TEST(DiskUsage, NothingThereIsZeroWithoutDuAndATreeIsMeasured) {
  test::TempDir dir;
  EXPECT_EQ(allocated(dir / "no-du", dir / "missing"), 0);
  test::writeFile(dir / "tree/file", std::string(10000, 'x'));
  const int64_t bytes = allocated("/usr/bin/du", dir / "tree");
  EXPECT_GT(bytes, 0);
  EXPECT_EQ(bytes % 1024, 0);
}

}  // namespace
}  // namespace corvane
