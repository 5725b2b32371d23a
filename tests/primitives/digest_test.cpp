/*
 * Compares file digests with OpenSSL's one-shot hash of the same bytes, first file by file through
 * digest and a reused FileDigester, then in batches through digestAll. The tests write generated
 * bytes into a temporary folder and check the hex text, the byte counts told to the progress
 * callback and the order in which files are opened. Failures are recognised by their errno and,
 * for the most part, by the path in the message. The batch tests run once for each Batching value
 * they are instantiated with, so the same expectations hold for all of these.
 */
#include "primitives/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "common/system_error.h"
#include "tests/platform/hostile_files.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

// The expected value comes from a single call over the whole string, so it cannot depend on how a
// file is split into reads. SHA-256 gives 32 bytes, hence 64 hex characters.
std::string oneShot(const std::string& bytes) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
  std::string text;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Padding to two digits keeps each byte at a fixed width: 0x0a becomes "0a", where "%x" would
    // give just "a" and shorten the text.
    std::snprintf(pair, sizeof pair, "%02x", value[i]);
    text += pair;
  }
  return text;
}

// The seed is fixed, so a size always gives the same bytes, and a shorter pattern is a prefix of a
// longer one. The unsigned state wraps modulo 2^32.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    // Takes the top byte, because the low bits of such a generator repeat quickly: the lowest
    // eight come round again after at most 256 steps.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The sizes sit on either side of 131072, the longest read expected. One byte more, 131073, must
// be reported as 131072 and then 1, while an exact 131072 is reported once with no closing zero,
// and an empty file reports nothing.
TEST(Digest, MatchesOneShotSha256AtChunkBoundaries) {
  test::TempDir dir;
  struct Case {
    size_t size;
    std::vector<int64_t> chunks;  // what the progress callback is told, read by read
  } cases[] = {
      {0, {}},
      {1, {1}},
      {131071, {131071}},
      {131072, {131072}},
      {131073, {131072, 1}},
      {3 * 131072 + 5, {131072, 131072, 131072, 5}},
  };
  // Shared by all cases, so state left over from one file would spoil the digest of the next.
  FileDigester reused;
  for (const Case& c : cases) {
    const std::string bytes = pattern(c.size);
    const std::string path = dir / ("f" + std::to_string(c.size));
    test::writeFile(path, bytes);
    std::vector<int64_t> chunks;
    std::string value = digest(path, [&](int64_t got) { chunks.push_back(got); });
    EXPECT_EQ(value, oneShot(bytes)) << c.size;
    EXPECT_EQ(chunks, c.chunks) << c.size;
    EXPECT_EQ(reused.digest(path), value) << c.size;
  }
}

TEST(Digest, EmptyFileGivesTheEmptyMessagesDigestInLowercase) {
  test::TempDir dir;
  test::writeFile(dir / "empty", "");
  // A literal instead of oneShot, so the expectation does not lean on the helper, and the exact
  // comparison also rules out uppercase digits.
  EXPECT_EQ(digest(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The digest is taken of regular files only, a link never followed: a named pipe used to hang
// the open, a link to /dev/zero to be hashed for ever, and a link to /dev/null or to a file
// gave the digest of what it pointed to.
TEST(Digest, RefusesALinkOrAnythingButARegularFileAtOnce) {
  test::TempDir dir;
  test::writeFile(dir / "target", "abc");
  // A copy, so that the row added below stays out of the shared table.
  std::vector<test::Refusal> rows = test::refusedReads;
  rows.push_back({{"a link to a file", [](const std::string& p) { test::makeSymlink("target", p); }}, "这是一个符号链接"});
  test::expectRefused(dir.path(), rows, [](const std::string& path) { digest(path); });
}

TEST(Digest, FailsWhenTheFileCannotBeOpenedOrRead) {
  test::TempDir dir;
  auto missing = test::thrown<SystemError>([&] { digest(dir / "missing"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->errnum(), ENOENT);
  // The whole sentence is compared, so a change to its wording or to how the path is quoted fails
  // here.
  EXPECT_EQ(missing->description(), "无法读取“" + (dir / "missing") + "”：文件或文件夹不存在。");
  // A directory opens for reading, then its first read fails: no digest may come of it.
  auto unreadable = test::thrown<SystemError>([&] { digest(dir.path()); });
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->errnum(), EISDIR);
}

// A batch of files, hashed side by side or one after another: the same digests, in order, and on
// failure the error of the earliest file that fails, whatever lane reaches its failure first.
class DigestAll : public testing::TestWithParam<FileDigester::Batching> {};

TEST_P(DigestAll, GivesEachFilesDigestInOrderAcrossLaneRefills) {
  test::TempDir dir;
  std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 32767, 32768, 32769, 100000, 300000};
  for (std::size_t i = 0; i < 30; ++i) sizes.push_back(97 * i + 5);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    paths.push_back(dir / ("f" + std::to_string(i)));
    // Dropping up to six leading bytes makes the contents more than prefixes of one another, and
    // the lengths differ from the table: file 2 gets 63 - 2 = 61 bytes. No offset may exceed its
    // size, or substr throws; file 1 is at the limit, offset 1 of 1 byte, and ends up empty.
    test::writeFile(paths.back(), pattern(sizes[i]).substr(i % 7));
  }
  FileDigester digester(GetParam());
  std::vector<std::size_t> opened;
  int64_t progressed = 0;
  // The second pass starts from whatever the first left in the digester.
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<std::string> digests = digester.digestAll(
        paths.size(),
        [&](std::size_t i) {
          opened.push_back(i);
          return std::make_unique<platform::ReadableFile>(paths[i]);
        },
        [&](int64_t got) { progressed += got; });
    ASSERT_EQ(digests.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(digests[i], oneShot(test::readFile(paths[i]))) << "file " << i << ", pass " << pass;
    }
  }
  // Counted from the files themselves, since the cut above made them shorter than the sizes
  // listed.
  int64_t total = 0;
  for (const std::string& path : paths) total += static_cast<int64_t>(test::readFile(path).size());
  EXPECT_EQ(progressed, 2 * total);
  ASSERT_EQ(opened.size(), 2 * paths.size());
  // With 40 files, entry 40 must be file 0 again and entry 79 file 39: each pass opens every file
  // once, in ascending order.
  for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i], i % paths.size());
}

// Several cases hold two bad files. With folder followed by missing, the second may fail to open
// before the first is read, yet the error must still be EISDIR for folder.
TEST_P(DigestAll, ThrowsTheFailureOfTheEarliestFileThatFails) {
  test::TempDir dir;
  test::writeFile(dir / "big", pattern(400000));
  test::writeFile(dir / "small", "abc");
  test::makeDirs(dir / "folder");
  const std::string big = dir / "big", small = dir / "small", folder = dir / "folder", missing = dir / "missing";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string failing;  // the path in the error
    int errnum;
  } cases[] = {
      // A directory opens, then fails its first read; a missing file fails to open.
      {"a read failing before a later open fails", {big, folder, small, missing, small}, folder, EISDIR},
      {"an open failing after a long file that reads well", {big, missing, small}, missing, ENOENT},
      {"a read failing while a later file fails to open", {folder, missing}, folder, EISDIR},
      {"the only failure after many good files", {small, small, small, small, small, small, small, small, small, small,
                                                   small, small, small, small, small, small, small, big, folder},
       folder, EISDIR},
  };
  FileDigester digester(GetParam());
  for (const Case& c : cases) {
    std::vector<std::size_t> opened;
    auto failure = test::thrown<SystemError>([&] {
      digester.digestAll(c.files.size(), [&](std::size_t i) {
        opened.push_back(i);
        return std::make_unique<platform::ReadableFile>(c.files[i]);
      });
    });
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->errnum(), c.errnum) << c.name;
    EXPECT_NE(failure->description().find(c.failing), std::string::npos) << c.name << ": " << failure->description();
    // Checks the order alone, not how many were opened, because files after the failing one may
    // already be open when its failure is met.
    for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i], i) << c.name;
  }
  // The digester is whole after a failure.
  const std::vector<std::string> after = digester.digestAll(
      2, [&](std::size_t) { return std::make_unique<platform::ReadableFile>(small); });
  EXPECT_EQ(after[1], oneShot("abc"));
}

INSTANTIATE_TEST_SUITE_P(Batching, DigestAll,
                         testing::Values(FileDigester::Batching::whereFaster, FileDigester::Batching::sideBySide,
                                         FileDigester::Batching::oneByOne),
                         [](const testing::TestParamInfo<FileDigester::Batching>& info) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // accepts only letters, digits and underscores.
                           switch (info.param) {
                             case FileDigester::Batching::sideBySide:
                               return std::string("SideBySide");
                             case FileDigester::Batching::oneByOne:
                               return std::string("OneByOne");
                             case FileDigester::Batching::whereFaster:
                               break;
                           }
                           return std::string("WhereFaster");
                         });

}  // namespace
}  // namespace corvane
