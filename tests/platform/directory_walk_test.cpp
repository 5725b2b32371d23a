#include "platform/directory_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "tests/support/temp_tree.h"

namespace corvane::platform {
namespace {

using test::TempDir;

std::vector<std::string> walkAll(const std::string& root, const std::string& skip = "") {
  DirectoryWalk walk(root);
  std::vector<std::string> seen;
  while (auto path = walk.next()) {
    seen.push_back(path->substr(root.size() + 1));
    if (seen.back() == skip) walk.skipDescendants();
  }
  EXPECT_FALSE(walk.error().has_value());
  return seen;
}

size_t positionOf(const std::vector<std::string>& seen, const std::string& entry) {
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == entry) return i;
  }
  ADD_FAILURE() << entry << " not walked";
  return seen.size();
}

TEST(DirectoryWalk, VisitsEverythingOnceEachDirectoryBeforeItsContentsNeverThroughLinks) {
  TempDir dir;
  test::writeFile(dir / "a/b/c.txt", "c");
  test::writeFile(dir / ".hidden/.inner", "h");
  test::writeFile(dir / "X.app/Contents/Info.plist", "p");
  test::makeSymlink("a", dir / "to-a");
  test::makeSymlink("/", dir / "a/to-root");

  std::vector<std::string> seen = walkAll(dir.path());
  std::vector<std::string> expected = {"a", "a/b", "a/b/c.txt", ".hidden", ".hidden/.inner", "X.app",
                                       "X.app/Contents", "X.app/Contents/Info.plist", "to-a", "a/to-root"};
  EXPECT_EQ(seen.size(), expected.size());
  for (const std::string& entry : expected) positionOf(seen, entry);
  EXPECT_LT(positionOf(seen, "a"), positionOf(seen, "a/b"));
  EXPECT_LT(positionOf(seen, "a/b"), positionOf(seen, "a/b/c.txt"));
  EXPECT_LT(positionOf(seen, "X.app/Contents"), positionOf(seen, "X.app/Contents/Info.plist"));
}

TEST(DirectoryWalk, SkipDescendantsLeavesOutOnlyThatDirectorysContents) {
  TempDir dir;
  test::writeFile(dir / "skip/inner/deep.txt", "x");
  test::writeFile(dir / "keep/file.txt", "y");
  std::vector<std::string> seen = walkAll(dir.path(), "skip");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "keep/file.txt", "skip"}));
}

TEST(DirectoryWalk, FirstErrorEndsTheWalkAndIsKept) {
  TempDir dir;
  test::writeFile(dir / "only/inside.txt", "x");
  DirectoryWalk walk(dir.path());
  ASSERT_EQ(walk.next(), dir / "only");
  // Gone before the walk enters it: entering fails, and nothing more is reported.
  std::filesystem::remove_all(dir / "only");
  EXPECT_EQ(walk.next(), std::nullopt);
  ASSERT_TRUE(walk.error().has_value());
  EXPECT_EQ(walk.error()->errnum(), ENOENT);
  EXPECT_EQ(walk.error()->description(), "无法读取文件夹“" + (dir / "only") + "”：文件或文件夹不存在。");
  EXPECT_EQ(walk.next(), std::nullopt);
}

TEST(DirectoryWalk, RootThatCannotBeOpenedThrows) {
  TempDir dir;
  test::writeFile(dir / "file", "");
  test::makeSymlink(".", dir / "link");
  for (const std::string& root : {dir / "missing", dir / "file", dir / "link"}) {
    EXPECT_THROW(DirectoryWalk walk(root), SystemError) << root;
  }
}

TEST(DirectoryWalk, RootWithTrailingSlashGivesPlainPaths) {
  TempDir dir;
  test::writeFile(dir / "f", "");
  DirectoryWalk walk(dir.path() + "/");
  EXPECT_EQ(walk.next(), dir / "f");
  EXPECT_EQ(walk.next(), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
