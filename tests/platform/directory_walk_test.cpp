#include "platform/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane::platform {
namespace {

using test::TempDir;

// Gives paths relative to the root by cutting the root and one slash: with root "/tmp/t",
// "/tmp/t/a/b" is cut at 7 and leaves "a/b". The root must come without a trailing slash, or the
// cut takes a letter too many.
std::vector<std::string> walkAll(const std::string& root, const std::string& skip = "") {
  DirectoryWalk walk(root);
  std::vector<std::string> seen;
  while (auto path = walk.next()) {
    seen.push_back(path->substr(root.size() + 1));
    // The call names no path: it concerns the entry next() has just given, so it must come before
    // the following next().
    if (seen.back() == skip) walk.skipDescendants();
  }
  // Without this, a walk stopped by an error would pass for a short but complete one.
  EXPECT_FALSE(walk.error().has_value());
  return seen;
}

// A missing entry is recorded as a failure without ending the test; the size returned then lies
// past every real index.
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

  // Only what is a directory is listed as one: a link to a folder is not.
  DirectoryWalk walk(dir.path());
  std::vector<std::string> directories;
  while (auto path = walk.next()) {
    if (walk.listedAsDirectory()) directories.push_back(path->substr(dir.path().size() + 1));
  }
  std::sort(directories.begin(), directories.end());
  EXPECT_EQ(directories, (std::vector<std::string>{".hidden", "X.app", "X.app/Contents", "a", "a/b"}));
}

TEST(DirectoryWalk, SkipDescendantsLeavesOutOnlyThatDirectorysContents) {
  TempDir dir;
  test::writeFile(dir / "skip/inner/deep.txt", "x");
  test::writeFile(dir / "keep/file.txt", "y");
  std::vector<std::string> seen = walkAll(dir.path(), "skip");
  std::sort(seen.begin(), seen.end());
  // The skipped directory is itself still reported, and its sibling keeps its contents whichever
  // of the two is met first.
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
  // A failed walk stays ended; asking again does not resume it.
  EXPECT_EQ(walk.next(), std::nullopt);
}

TEST(DirectoryWalk, RootThatCannotBeOpenedThrows) {
  TempDir dir;
  test::writeFile(dir / "file", "");
  test::makeSymlink(".", dir / "link");
  // The link leads to a real directory, so its refusal shows that the root is not followed either.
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

// Whether `fd` is no longer open. The tests' own thread is the only one that opens anything.
bool closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Every name but "." and "..", each with its kind where the file system tells it (DT_UNKNOWN
// where it does not); the descriptor handed in is closed afterwards.
TEST(DirectoryEntries, EveryNameWithItsKindAndTheDescriptorClosed) {
  TempDir dir;
  test::writeFile(dir / "d/file", "");
  test::writeFile(dir / "d/.hidden", "");
  test::makeDirs(dir / "d/sub");
  test::makeDirs(dir / "empty");
  test::makeSymlink("file", dir / "d/link");
  ASSERT_EQ(::mkfifo((dir / "d/pipe").c_str(), 0600), 0);

  const int fd = ::open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<DirectoryEntry> entries = readDirectory(fd, dir / "d");
  // Asked before anything else is opened, since a later open could be given the same number.
  EXPECT_TRUE(closed(fd));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<std::pair<std::string, unsigned char>> expected{
      {".hidden", DT_REG}, {"file", DT_REG}, {"link", DT_LNK}, {"pipe", DT_FIFO}, {"sub", DT_DIR}};
  // Fatal on a mismatch, because the loop indexes entries by the expected size.
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].first);
    EXPECT_TRUE(entries[i].type == expected[i].second || entries[i].type == DT_UNKNOWN) << entries[i].name;
  }
  EXPECT_TRUE(readDirectory(dir / "empty").empty());
}

// What cannot be read as a directory fails with the caller's operation and path, and a
// descriptor handed in is closed all the same.
TEST(DirectoryEntries, FailuresNameTheOperationAndThePath) {
  TempDir dir;
  test::writeFile(dir / "file", "");
  test::makeDirs(dir / "real");
  test::makeSymlink("real", dir / "link");
  struct Case {
    std::string path;
    int errnum;
    std::string cause;
  };
  const std::vector<Case> cases{
      {dir / "missing", ENOENT, "文件或文件夹不存在"},
      {dir / "file", ENOTDIR, "路径中的某一项不是文件夹"},
      {dir / "link", ENOTDIR, "路径中的某一项不是文件夹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The second argument is the operation, which the description puts between "无法" and the path;
    // the call further down leaves it out and gets "读取文件夹".
    std::optional<SystemError> error = test::thrown<SystemError>([&] { readDirectory(c.path, "列出正在运行的程序"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errnum(), c.errnum);
    EXPECT_EQ(error->description(), "无法列出正在运行的程序“" + c.path + "”：" + c.cause + "。");
  }

  // Opened without O_DIRECTORY so that the open succeeds and the failure falls inside
  // readDirectory.
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::optional<SystemError> error = test::thrown<SystemError>([&] { readDirectory(fd, dir / "file"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description(), "无法读取文件夹“" + (dir / "file") + "”：路径中的某一项不是文件夹。");
  EXPECT_TRUE(closed(fd));
}

// A folder the walk has entered swapped for a link to an outside folder holding the same names:
// what the walk goes on to look at is still what the folder it listed holds, and what it enters
// below the link's place is never the outside.
TEST(DirectoryWalk, AFolderSwappedForALinkAfterItWasListedLeadsNowhereElse) {
  TempDir dir;
  for (const char* name : {"a", "b", "c", "d"}) {
    test::writeFile(dir / ("tree/sub/" + std::string(name)), "inside");
    test::writeFile(dir / ("outside/" + std::string(name)), "outside");
  }
  test::writeFile(dir / "tree/sub/deeper/x", "inside");
  test::writeFile(dir / "outside/deeper/x", "outside");
  std::map<std::string, FileIdentity> inside;
  {
    DirectoryWalk walk(dir / "tree");
    while (auto path = walk.next()) inside[*path] = walk.status().identity;
  }

  DirectoryWalk walk(dir / "tree");
  bool swapped = false;
  std::vector<std::string> seen;
  while (auto path = walk.next()) {
    if (!swapped && path->rfind(dir / "tree/sub/", 0) == 0) {
      std::filesystem::rename(dir / "tree/sub", dir / "moved");
      std::filesystem::create_directory_symlink(dir / "outside", dir / "tree/sub");
      swapped = true;
    }
    EXPECT_EQ(walk.status().identity, inside.at(*path)) << *path;
    seen.push_back(*path);
  }
  EXPECT_TRUE(swapped);
  EXPECT_FALSE(walk.error()) << walk.error()->description();
  EXPECT_EQ(seen.size(), inside.size());
}

}  // namespace
}  // namespace corvane::platform
