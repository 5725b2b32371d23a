// The listing checks run on the text tar prints, before anything is extracted.
#include "engine/archive_listing.h"

#include <gtest/gtest.h>

#include "common/repair_error.h"

namespace corvane {
namespace {

const std::string pathRejected = "更新包路径校验失败。";
const std::string structureRejected = "更新包应用结构无效。";

struct ListingCase {
  const char* label;
  std::string listing;
  std::string expected;  // the bundle name, or the failure's sentence
};

void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.label; }

class ArchiveListing : public testing::TestWithParam<ListingCase> {};

TEST_P(ArchiveListing, NamesTheBundleOrRejects) {
  const ListingCase& c = GetParam();
  std::string outcome;
  try {
    outcome = archiveBundleName(c.listing);
  } catch (const RepairError& e) {
    outcome = e.message();
  }
  EXPECT_EQ(outcome, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveListing,
    testing::Values(
        ListingCase{"bundle", "X.app/\nX.app/Contents/\nX.app/Contents/Info.plist\n", "X.app"},
        ListingCase{"empty_segments_dropped", "X.app//Contents//a\n", "X.app"},
        ListingCase{"dots_inside_segments", "X.app/..hidden\nX.app/x..\nX.app/./a\n", "X.app"},
        ListingCase{"blank_lines_ignored", "\n\nX.app/\n\n", "X.app"},
        ListingCase{"no_line", "", pathRejected},
        ListingCase{"only_blank_lines", "\n\n", pathRejected},
        ListingCase{"absolute", "X.app/\n/X.app/a\n", pathRejected},
        ListingCase{"climbs_out", "X.app/\nX.app/Contents/../../b\n", pathRejected},
        ListingCase{"bare_dotdot", "X.app/\n..\n", pathRejected},
        // Every line passes the path test before the structure test looks at any.
        ListingCase{"both_faults_report_path", "X.app/\nY.app/\nY.app/../../z\n", pathRejected},
        ListingCase{"dot_top_level", "./X.app/\n./X.app/Contents/\n", structureRejected},
        ListingCase{"two_bundles", "X.app/\nY.app/\n", structureRejected},
        ListingCase{"loose_file", "X.app/\nX.app/Contents/\nREADME\n", structureRejected},
        ListingCase{"case_matters", "X.APP/\nX.APP/Contents/\n", structureRejected},
        ListingCase{"not_a_bundle", "X.app.bak/\n", structureRejected}),
    [](const testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane
