#include "primitives/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "common/system_error.h"
#include "tests/platform/hostile_files.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

std::string oneShot(const std::string& bytes) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
  std::string text;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", value[i]);
    text += pair;
  }
  return text;
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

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
  EXPECT_EQ(digest(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The digest is taken of regular files only, a link never followed: a named pipe used to hang
// the open, a link to /dev/zero to be hashed for ever, and a link to /dev/null or to a file
// gave the digest of what it pointed to.
TEST(Digest, RefusesALinkOrAnythingButARegularFileAtOnce) {
  test::TempDir dir;
  test::writeFile(dir / "target", "abc");
  std::vector<test::Refusal> rows = test::refusedReads;
  rows.push_back({{"a link to a file", [](const std::string& p) { test::makeSymlink("target", p); }}, "这是一个符号链接"});
  test::expectRefused(dir.path(), rows, [](const std::string& path) { digest(path); });
}

TEST(Digest, FailsWhenTheFileCannotBeOpenedOrRead) {
  test::TempDir dir;
  auto missing = test::thrown<SystemError>([&] { digest(dir / "missing"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->errnum(), ENOENT);
  EXPECT_EQ(missing->description(), "无法读取“" + (dir / "missing") + "”：文件或文件夹不存在。");
  // A directory opens for reading, then its first read fails: no digest may come of it.
  auto unreadable = test::thrown<SystemError>([&] { digest(dir.path()); });
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->errnum(), EISDIR);
}

}  // namespace
}  // namespace corvane
