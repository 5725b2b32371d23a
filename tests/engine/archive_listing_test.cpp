// The listing checks run on the text tar prints, before anything is extracted.
#include "engine/archive_listing.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/repair_error.h"

namespace corvane {
namespace {

// Feeds hand-built tar listings to checkedListing and checks what it makes of them; no archive and
// no tar process is involved. Small helpers compose member lines, and the cases join them into
// whole listings. The table test reduces each listing to one string, the bundle's name or the
// refusal's sentence, so a case also pins down which of the two refusals wins. The size test reads
// unpackedBytes from listings that are accepted.
const std::string pathRejected = "更新包路径校验失败。";
const std::string structureRejected = "更新包应用结构无效。";

// One line as `tar -tvzf --numeric-owner --full-time --quoting-style=c` prints it; `name` is the
// quoted part and what follows it.
std::string line(const std::string& mode, const std::string& name, const std::string& size = "0") {
  // Right-aligns the size in 12 columns: "1" gets 11 spaces of padding. A size of 12 characters or
  // more gets one space, which also keeps the unsigned subtraction from wrapping. Owner, date and
  // time are the same on every line.
  return mode + " 0/0 " + std::string(size.size() < 12 ? 12 - size.size() : 1, ' ') + size + " 2026-12-18 18:00:00 " + name + "\n";
}
// The name goes between the quotes untouched, so callers write escapes as tar prints them: "\\345"
// in the source is a backslash and three digits in the listing. Callers also supply the trailing
// slash.
std::string dir(const std::string& name) { return line("drwxr-xr-x", "\"" + name + "\""); }
// The size is text, not a number, so that a case can give one too large for any integer type.
std::string file(const std::string& name, const std::string& size = "1") {
  return line("-rw-r--r--", "\"" + name + "\"", size);
}

// Lets a refusal's exception escape, which fails the size test that uses it.
ArchiveListing checked(const std::string& listing) { return checkedListing(listing, gnuTar()); }

// One field serves both results, so a case that should be refused differs from an accepted one
// only in its expected text. The label becomes part of the test's name: it must be unique and made
// of letters, digits and underscores.
struct ListingCase {
  const char* label;
  std::string listing;
  std::string expected;  // the bundle name, or the failure's sentence
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ListingCase's namespace.
// Failures then show the label instead of a dump of the struct.
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.label; }

// Holds no state of its own; it only ties the parameter type to the suite.
class ArchiveListingChecks : public testing::TestWithParam<ListingCase> {};

// Both ways out of checkedListing end in the same string, so a listing wrongly accepted shows its
// bundle name in the failure message. An exception of a type other than RepairError is not caught
// here and fails the case.
TEST_P(ArchiveListingChecks, NamesTheBundleOrRejects) {
  const ListingCase& c = GetParam();
  std::string outcome;
  try {
    outcome = checkedListing(c.listing, gnuTar()).bundleName;
  } catch (const RepairError& e) {
    outcome = e.message();
  }
  EXPECT_EQ(outcome, c.expected);
}

// Neighbouring cases mark where a rule stops. ".." is refused as a whole segment, even when
// spelled \056\056, but "..hidden" and "x.." pass. A symbolic link may point outside the bundle,
// yet no member or hard link target may run through it, whether the link is listed before or after
// that member. Write permission for everyone is refused on files and hard links, while a symbolic
// link's usual lrwxrwxrwx passes, as does a sticky directory. A line that is no member, such as a
// tar warning, gives the structure sentence unless another line fails the path test.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveListingChecks,
    testing::Values(
        ListingCase{"bundle", dir("X.app/") + dir("X.app/Contents/") + file("X.app/Contents/Info.plist"), "X.app"},
        ListingCase{"empty_segments_dropped", dir("X.app//") + file("X.app//Contents//a"), "X.app"},
        ListingCase{"dots_inside_segments", dir("X.app/") + file("X.app/..hidden") + file("X.app/x..") +
                                                file("X.app/./a"), "X.app"},
        ListingCase{"blank_lines_ignored", "\n\n" + dir("X.app/") + "\n\n", "X.app"},
        // Names are read back to their bytes: quotes, escapes and octal escapes included.
        ListingCase{"quoted_names", dir("\\345\\255\\227.app/") + file("\\345\\255\\227.app/a \\\"b\\\"\\n\\\\c"),
                    "\xE5\xAD\x97.app"},
        ListingCase{"raw_utf8_name", dir("字幕.app/") + file("字幕.app/a -> b"), "字幕.app"},
        ListingCase{"links_inside", dir("X.app/") + line("lrwxrwxrwx", "\"X.app/l\" -> \"../../elsewhere\"") +
                                        line("hrw-r--r--", "\"X.app/h\" link to \"X.app/a\"") +
                                        line("drwxr-xr-t", "\"X.app/sticky/\""), "X.app"},
        ListingCase{"no_line", "", pathRejected},
        ListingCase{"only_blank_lines", "\n\n", pathRejected},
        ListingCase{"absolute", dir("X.app/") + file("/X.app/a"), pathRejected},
        ListingCase{"climbs_out", dir("X.app/") + file("X.app/Contents/../../b"), pathRejected},
        ListingCase{"bare_dotdot", dir("X.app/") + file(".."), pathRejected},
        // A hard link names an existing file: one outside the bundle is refused like a member there.
        ListingCase{"hard_link_out_of_the_bundle",
                    dir("X.app/") + line("hrw-r--r--", "\"X.app/h\" link to \"X.app/../../etc/shadow\""), pathRejected},
        ListingCase{"hard_link_to_an_absolute_path",
                    dir("X.app/") + line("hrw-r--r--", "\"X.app/h\" link to \"/etc/shadow\""), pathRejected},
        ListingCase{"hard_link_to_another_top_level",
                    dir("X.app/") + line("hrw-r--r--", "\"X.app/h\" link to \"Y.app/a\""), structureRejected},
        ListingCase{"escaped_dotdot", dir("X.app/") + file("X.app/\\056\\056/b"), pathRejected},
        // Every line passes the path test before the structure test looks at any.
        ListingCase{"both_faults_report_path", dir("X.app/") + dir("Y.app/") + file("Y.app/../../z"), pathRejected},
        ListingCase{"tar_warning_before_absolute",
                    "tar: Removing leading `/' from member names\n" + dir("X.app/") + file("/X.app/a"), pathRejected},
        ListingCase{"dot_top_level", dir("./X.app/") + dir("./X.app/Contents/"), structureRejected},
        ListingCase{"two_bundles", dir("X.app/") + dir("Y.app/"), structureRejected},
        ListingCase{"loose_file", dir("X.app/") + dir("X.app/Contents/") + file("README"), structureRejected},
        ListingCase{"case_matters", dir("X.APP/") + dir("X.APP/Contents/"), structureRejected},
        ListingCase{"not_a_bundle", dir("X.app.bak/"), structureRejected},
        ListingCase{"bundle_is_a_link", line("lrwxrwxrwx", "\"X.app\" -> \"/elsewhere/Valid.app\""), structureRejected},
        ListingCase{"bundle_is_a_file", file("X.app"), structureRejected},
        ListingCase{"bundle_is_a_hard_link", dir("Y/") + line("hrw-r--r--", "\"X.app\" link to \"Y/a\""),
                    structureRejected},
        ListingCase{"character_device", dir("X.app/") + line("crw-rw-rw-", "\"X.app/null\"", "1,3"), structureRejected},
        ListingCase{"block_device", dir("X.app/") + line("brw-------", "\"X.app/sda\"", "8,0"), structureRejected},
        ListingCase{"fifo", dir("X.app/") + line("prw-r--r--", "\"X.app/pipe\""), structureRejected},
        ListingCase{"unknown_kind", dir("X.app/") + line("Vrw-r--r--", "\"X.app/label\""), structureRejected},
        ListingCase{"setuid", dir("X.app/") + line("-rwsr-xr-x", "\"X.app/a\""), structureRejected},
        ListingCase{"setuid_without_execute", dir("X.app/") + line("-rwSr--r--", "\"X.app/a\""), structureRejected},
        ListingCase{"setgid_directory", dir("X.app/") + line("drwxr-sr-x", "\"X.app/d/\""), structureRejected},
        ListingCase{"world_writable", dir("X.app/") + line("-rw-rw-rw-", "\"X.app/a\""), structureRejected},
        ListingCase{"world_writable_hard_link", dir("X.app/") + file("X.app/a") +
                                                    line("hrw-rw-rw-", "\"X.app/h\" link to \"X.app/a\""),
                    structureRejected},
        ListingCase{"member_beneath_a_link", dir("X.app/") + line("lrwxrwxrwx", "\"X.app/d\" -> \"../../data\"") +
                                                 file("X.app/d/accounts/main.json"), structureRejected},
        ListingCase{"member_beneath_a_later_link", dir("X.app/") + file("X.app//d/./a") +
                                                       line("lrwxrwxrwx", "\"X.app/d\" -> \"x\""),
                    structureRejected},
        // Names are compared as tar resolves them: "." and empty segments stand for nothing.
        ListingCase{"member_beneath_a_link_by_a_dot_segment",
                    dir("X.app/") + line("lrwxrwxrwx", "\"X.app/Resources/current\" -> \"/elsewhere\"") +
                        file("X.app/Resources/./current/smuggled"),
                    structureRejected},
        ListingCase{"link_named_with_a_dot_segment",
                    dir("X.app/") + line("lrwxrwxrwx", "\"X.app/./d\" -> \"/elsewhere\"") + file("X.app/d/a"),
                    structureRejected},
        // A hard link's target that runs through a link names a file wherever the link points.
        ListingCase{"hard_link_beneath_a_link",
                    dir("X.app/") + line("lrwxrwxrwx", "\"X.app/d\" -> \"../../data\"") +
                        line("hrw-r--r--", "\"X.app/h\" link to \"X.app/d/accounts/main.json\""),
                    structureRejected},
        ListingCase{"hard_link_beneath_a_link_by_a_dot_segment",
                    dir("X.app/") + line("lrwxrwxrwx", "\"X.app/d\" -> \"/elsewhere\"") +
                        line("hrw-r--r--", "\"X.app/h\" link to \"X.app//./d/a\""),
                    structureRejected},
        ListingCase{"dot_segments_inside_the_bundle", dir("X.app/./") + dir("X.app/./Contents/.") +
                                                          line("hrw-r--r--", "\"X.app/h\" link to \"X.app/./a\""),
                    "X.app"},
        // The records and the run's log carry UTF-8 only: a name that is not could not be named there.
        ListingCase{"bundle_name_not_utf8", dir("X\\377.app/") + file("X\\377.app/a"), pathRejected},
        ListingCase{"member_name_not_utf8", dir("X.app/") + file("X.app/Contents/\\300\\256"), pathRejected},
        ListingCase{"hard_link_target_not_utf8",
                    dir("X.app/") + line("hrw-r--r--", "\"X.app/h\" link to \"X.app/\\355\\240\\200\""),
                    pathRejected},
        ListingCase{"not_utf8_before_two_bundles", dir("X.app/") + dir("Y\\377.app/"), pathRejected},
        ListingCase{"unquoted_name", "-rw-r--r-- 0/0 1 2026-12-18 18:00:00 X.app/a\n", structureRejected},
        ListingCase{"unterminated_quote", dir("X.app/") + line("-rw-r--r--", "\"X.app/a"), structureRejected},
        ListingCase{"unknown_escape", dir("X.app/") + file("X.app/\\q"), structureRejected},
        ListingCase{"text_after_the_name", dir("X.app/") + line("-rw-r--r--", "\"X.app/a\" x"), structureRejected},
        ListingCase{"link_without_target", dir("X.app/") + line("lrwxrwxrwx", "\"X.app/l\""), structureRejected},
        ListingCase{"time_as_a_number", dir("X.app/") + "-rw-r--r-- 0/0 1 -99999999999999 \"X.app/a\"\n",
                    structureRejected},
        ListingCase{"only_a_warning", "tar: This does not look like a tar archive\n", structureRejected}),
    [](const testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.label); });

// Each member takes whole 4 KiB blocks, at least one; a sum beyond 64 bits is the largest count.
TEST(ArchiveListingSize, CountsWholeBlocksPerMemberAndSaturates) {
  // The bundle's directory is listed with size 0 and still takes one block. Every sum below
  // includes that block.
  EXPECT_EQ(checked(dir("X.app/")).unpackedBytes, 4096);
  // Blocks in order: directory 1, empty file 1, 4096 bytes 1, 4097 bytes 2, link 1, which makes 6.
  // The files on either side of the boundary catch rounding that is off by one.
  EXPECT_EQ(checked(dir("X.app/") + file("X.app/a", "0") + file("X.app/b", "4096") + file("X.app/c", "4097") +
                           line("lrwxrwxrwx", "\"X.app/l\" -> \"a\""))
                .unpackedBytes,
            4096 * 6);
  // 2147483648 is 2^31, one more than a 32-bit signed integer holds, and already a whole number of
  // blocks, so only the directory's 4096 is added. int64_t{1} keeps the shift itself in 64 bits.
  EXPECT_EQ(checked(dir("X.app/") + file("X.app/a", "2147483648")).unpackedBytes, 4096 + (int64_t{1} << 31));
  // The first size is the largest int64_t. Rounding it up to whole blocks would already overflow,
  // before the other members are added, so both the rounding and the sum have to saturate.
  EXPECT_EQ(checked(dir("X.app/") + file("X.app/a", "9223372036854775807") + file("X.app/b", "1")).unpackedBytes,
            std::numeric_limits<int64_t>::max());
  // Here the 23-digit size cannot even be read into 64 bits. It must count as the largest value;
  // refusing the line or wrapping to a small number would fail.
  EXPECT_EQ(checked(dir("X.app/") + file("X.app/a", "99999999999999999999999")).unpackedBytes,
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace corvane
