// GNU tar's dialect against the real /usr/bin/tar: what its listing arguments make tar print is
// read back by memberOf to every member's kind, modes, size, raw name and link target, and the
// extraction arguments unpack the archive with its modes exactly. Tar runs the decompressor by
// its path, whatever characters the path holds. (The checks of a listing are tested with
// engine/archive_listing's.)
#include "primitives/tar_dialect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "primitives/tools.h"
#include "tests/support/temp_tree.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Writes a gzip-compressed tar archive at `path` with the members below: awkward names
// (blanks, quotes, backslashes, a line break, a byte that is not UTF-8, a non-ASCII name),
// each kind the checks meet, and set-ID, sticky and world-writable modes.
void writeArchive(const std::string& path) {
  test::TempDir scripts;
  test::writeFile(scripts / "make.py",
                  "import io, sys, tarfile\n"
                  "t = tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT, encoding='utf-8',\n"
                  "                 errors='surrogateescape')\n"
                  "def add(name, kind, mode, data=b'', target=''):\n"
                  "    i = tarfile.TarInfo(name.encode('utf-8', 'surrogateescape').decode('utf-8', 'surrogateescape'))\n"
                  "    i.type, i.mode, i.uid, i.gid, i.mtime, i.size, i.linkname = kind, mode, 501, 20, 1766080800, len(data), target\n"
                  "    t.addfile(i, io.BytesIO(data) if data else None)\n"
                  "add('X.app', tarfile.DIRTYPE, 0o755)\n"
                  "add('X.app/a \"b\" \\\\c', tarfile.REGTYPE, 0o644, b'12345')\n"
                  "add('X.app/line\\nbreak', tarfile.REGTYPE, 0o4755, b'x' * 70000)\n"
                  "add('X.app/字幕\\udcff', tarfile.REGTYPE, 0o2646)\n"
                  "add('X.app/sticky', tarfile.DIRTYPE, 0o1777)\n"
                  "add('X.app/link', tarfile.SYMTYPE, 0o777, target='../a \"b\"')\n"
                  "add('X.app/hard', tarfile.LNKTYPE, 0o644, target='X.app/a \"b\" \\\\c')\n"
                  "add('X.app/fifo', tarfile.FIFOTYPE, 0o600)\n"
                  "t.close()\n");
  const platform::ProcessOutput made = platform::runProcess("/usr/bin/python3", {scripts / "make.py", path});
  ASSERT_EQ(made.status, 0) << made.bytes;
}

TEST(GnuTar, ListingIsReadBackToEveryMemberExactly) {
  test::TempDir work;
  const std::string archive = work / "archive.tar.gz";
  writeArchive(archive);
  // The decompressor under a path with every character the shell would take as its own.
  const std::string directory = work / "a b'c\"d\\e$HOME`f`";
  test::makeDirs(directory);
  fs::copy_file(Tools::installed().gunzip, directory + "/gunzip");
  fs::permissions(directory + "/gunzip", fs::perms::owner_all);

  const platform::ProcessOutput listed =
      platform::runProcess(Tools::installed().tar, gnuTar().listingArguments(archive, directory + "/gunzip"));
  ASSERT_EQ(listed.status, 0) << listed.bytes;

  std::vector<ListedMember> members;
  std::size_t begin = 0;
  for (std::size_t end; (end = listed.bytes.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::optional<ListedMember> member = gnuTar().memberOf(std::string_view(listed.bytes).substr(begin, end - begin));
    ASSERT_TRUE(member) << listed.bytes.substr(begin, end - begin);
    members.push_back(*member);
  }
  EXPECT_EQ(begin, listed.bytes.size()) << "a line without its line break";

  const std::vector<ListedMember> expected{
      {"drwxr-xr-x", 0, "X.app/", ""},
      {"-rw-r--r--", 5, "X.app/a \"b\" \\c", ""},
      {"-rwsr-xr-x", 70000, "X.app/line\nbreak", ""},
      {"-rw-r-Srw-", 0, "X.app/\xE5\xAD\x97\xE5\xB9\x95\xFF", ""},
      {"drwxrwxrwt", 0, "X.app/sticky/", ""},
      {"lrwxrwxrwx", 0, "X.app/link", "../a \"b\""},
      {"hrw-r--r--", 0, "X.app/hard", "X.app/a \"b\" \\c"},
      {"prw-------", 0, "X.app/fifo", ""},
  };
  ASSERT_EQ(members.size(), expected.size()) << listed.bytes;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(members[i].mode, expected[i].mode);
    EXPECT_EQ(members[i].size, expected[i].size);
    EXPECT_EQ(members[i].name, expected[i].name);
    EXPECT_EQ(members[i].target, expected[i].target);
  }
}

// What tar prints besides member lines, and member lines cut or added to, are no members.
TEST(GnuTar, LinesOfAnotherShapeAreNoMembers) {
  for (const std::string line : {
           "tar: Removing leading `/' from member names",
           "-rw-r--r-- 0/0 1 2026-12-18 18:00:00 X.app/a",             // not quoted
           "-rw-r--r-- 0/0 1 2026-12-18 18:00:00 \"X.app/a",           // quote not closed
           "-rw-r--r-- 0/0 1 2026-12-18 18:00:00 \"X.app/\\q\"",       // no such escape
           "-rw-r--r-- 0/0 1 2026-12-18 18:00:00 \"X.app/\\000\"",     // a NUL byte
           "-rw-r--r-- 0/0 1 2026-12-18 18:00:00 \"\"",                // no name
           "-rw-r--r-- 0/0 1 2026-12-18 18:00:00 \"X.app/a\" x",       // text after the name
           "lrwxrwxrwx 0/0 0 2026-12-18 18:00:00 \"X.app/l\"",         // a link without target
           "hrw-r--r-- 0/0 0 2026-12-18 18:00:00 \"X.app/h\" -> \"a\"",  // a link's separator
           "crw-rw-rw- 0/0 1,3 2026-12-18 18:00:00 \"X.app/null\"",    // a device's numbers
           "-rw-r--r-- root/root 1 2026-12-18 18:00:00 \"X.app/a\"",   // owners by name
           "-rw-r--r-- 0/0 1 -99999999999999 \"X.app/a\"",             // a time in one field
           "-rw-r--r--x 0/0 1 2026-12-18 18:00:00 \"X.app/a\"",        // a mode of eleven
       })
    EXPECT_FALSE(gnuTar().memberOf(line)) << line;
  const std::optional<ListedMember> huge =
      gnuTar().memberOf("-rw-r--r-- 0/0 99999999999999999999999 2026-12-18 18:00:00 \"X.app/a\"");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size, INT64_MAX);
}

// The extraction's files take the archive's modes exactly whatever the umask (set-ID bits
// included: refusing them is the listing checks' part), and belong to the running user.
TEST(GnuTar, ExtractionTakesTheArchivesModes) {
  test::TempDir work;
  const std::string archive = work / "archive.tar.gz";
  writeArchive(archive);
  const std::string into = work / "into";
  test::makeDirs(into);
  const mode_t umask = ::umask(077);
  const platform::ProcessOutput extracted = platform::runProcess(
      Tools::installed().tar, gnuTar().extractionArguments(archive, into, Tools::installed().gunzip));
  ::umask(umask);
  ASSERT_EQ(extracted.status, 0) << extracted.bytes;
  for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"X.app", 0755}, {"X.app/a \"b\" \\c", 0644}, {"X.app/line\nbreak", 04755}, {"X.app/sticky", 01777}}) {
    struct stat status {};
    ASSERT_EQ(::lstat((into + "/" + name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 07777, mode) << name;
    EXPECT_EQ(status.st_uid, ::geteuid()) << name;
  }
}

}  // namespace
}  // namespace corvane
