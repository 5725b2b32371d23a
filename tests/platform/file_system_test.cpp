#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/system_error.h"
#include "platform/directory_walk.h"
#include "tests/platform/hostile_files.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane::platform {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

SystemError systemErrorOf(const std::function<void()>& body) {
  return test::thrown<SystemError>(body).value();
}

TEST(FileSystem, KindsSizesAndLinksAreThoseOfTheObjectItself) {
  TempDir dir;
  test::writeFile(dir / "file", "12345");
  test::makeDirs(dir / "sub");
  test::makeSymlink("sub", dir / "link");
  test::makeSymlink("../nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(kindOf(dir / "file"), FileKind::regular);
  EXPECT_EQ(kindOf(dir / "sub"), FileKind::directory);
  EXPECT_EQ(kindOf(dir / "link"), FileKind::symlink);
  EXPECT_EQ(kindOf(dir / "dangling"), FileKind::symlink);
  EXPECT_EQ(kindOf(dir / "pipe"), FileKind::other);
  EXPECT_EQ(fileSize(dir / "file"), 5);
  EXPECT_EQ(readLink(dir / "dangling"), "../nowhere");

  EXPECT_TRUE(exists(dir / "link"));
  EXPECT_FALSE(exists(dir / "dangling"));
  EXPECT_FALSE(exists(dir / "missing"));

  SystemError missing = systemErrorOf([&] { kindOf(dir / "missing"); });
  EXPECT_EQ(missing.errnum(), ENOENT);
  EXPECT_EQ(missing.description(), "无法读取属性“" + (dir / "missing") + "”：文件或文件夹不存在。");
  EXPECT_EQ(systemErrorOf([&] { readLink(dir / "file"); }).errnum(), EINVAL);
}

TEST(FileSystem, ReadLinkKeepsLongTargetsWhole) {
  TempDir dir;
  std::string target(1000, 'x');
  test::makeSymlink(target, dir / "long");
  EXPECT_EQ(readLink(dir / "long"), target);
}

TEST(FileSystem, CreateDirectorySetsExactModeWhateverTheUmask) {
  TempDir dir;
  mode_t saved = ::umask(077);
  createDirectory(dir / "exact", false, 0755);
  createDirectory(dir / "deep/er/still", true, 0750);
  createDirectory(dir / "plain", false);
  ::umask(saved);
  EXPECT_EQ(modeOf(dir / "exact"), 0755u);
  EXPECT_EQ(modeOf(dir / "deep"), 0750u);
  EXPECT_EQ(modeOf(dir / "deep/er/still"), 0750u);
  EXPECT_EQ(modeOf(dir / "plain"), 0700u);  // the default: 0777 less the umask in force
}

TEST(FileSystem, CreateDirectoryFailures) {
  TempDir dir;
  test::makeDirs(dir / "there");
  test::writeFile(dir / "file", "");
  test::makeSymlink("there", dir / "link-to-dir");

  // With intermediates, an existing directory (or a link to one) is success.
  createDirectory(dir / "there", true);
  createDirectory(dir / "link-to-dir", true);
  createDirectory(dir / "there/", true);

  struct Case {
    std::string path;
    bool intermediate;
    int errnum;
  } cases[] = {
      {dir / "there", false, EEXIST},
      {dir / "file", true, EEXIST},
      {dir / "missing/child", false, ENOENT},
      {dir / "file/child", true, ENOTDIR},
  };
  for (const Case& c : cases) {
    SystemError error = systemErrorOf([&] { createDirectory(c.path, c.intermediate, 0700); });
    EXPECT_EQ(error.errnum(), c.errnum) << c.path;
    EXPECT_EQ(error.operation(), "创建文件夹") << c.path;
  }
  EXPECT_EQ(systemErrorOf([&] { createDirectory(dir / "there", false); }).description(),
            "无法创建文件夹“" + (dir / "there") + "”：同名的文件或文件夹已存在。");
  EXPECT_FALSE(exists(dir / "missing"));
}

TEST(FileSystem, MoveNeverReplaces) {
  TempDir dir;
  test::writeFile(dir / "a", "A");
  test::writeFile(dir / "b", "B");
  SystemError error = systemErrorOf([&] { moveNoReplace(dir / "a", dir / "b"); });
  EXPECT_EQ(error.errnum(), EEXIST);
  EXPECT_EQ(test::readFile(dir / "a"), "A");
  EXPECT_EQ(test::readFile(dir / "b"), "B");

  moveNoReplace(dir / "a", dir / "c");
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(test::readFile(dir / "c"), "A");
}

TEST(FileSystem, ExchangeTradesTwoDirectoriesOrChangesNothing) {
  TempDir dir;
  test::writeFile(dir / "old.app/marker", "old");
  test::writeFile(dir / "staging/new.app/marker", "new");
  const HeldDirectory applications = HeldDirectory::open(dir.path());
  const HeldDirectory staging = HeldDirectory::open(dir / "staging");
  // Through the descriptors: the staging directory renamed and a link left at its name change
  // nothing of what is exchanged.
  fs::rename(dir / "staging", dir / "moved");
  test::makeSymlink(dir / "elsewhere", dir / "staging");
  ASSERT_EQ(exchange(applications, "old.app", staging, "new.app"), 0);
  EXPECT_EQ(test::readFile(dir / "old.app/marker"), "new");
  EXPECT_EQ(test::readFile(dir / "moved/new.app/marker"), "old");

  // The refusal's errno is told, and nothing changed.
  const std::string before = test::treeSnapshot(dir.path());
  EXPECT_EQ(exchange(applications, "old.app", staging, "missing.app"), ENOENT);
  EXPECT_EQ(test::treeSnapshot(dir.path()), before);
}

TEST(FileSystem, ReadFileWholeAndItsFailures) {
  TempDir dir;
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  test::writeFile(dir / "data", bytes);
  EXPECT_EQ(readFile(dir / "data"), bytes);

  SystemError missing = systemErrorOf([&] { readFile(dir / "x/Contents/Info.plist"); });
  EXPECT_EQ(missing.description(), "无法读取“" + (dir / "x/Contents/Info.plist") + "”：文件或文件夹不存在。");
  EXPECT_EQ(systemErrorOf([&] { readFile(dir.path()); }).errnum(), EISDIR);
  // A file of /proc reports size 0 and holds more: it is read to its end, not to its size.
  EXPECT_NE(readFile("/proc/self/status").find("\nUmask:"), std::string::npos);

  // A bounded read gives the whole of a file up to its limit, nothing of a longer one.
  EXPECT_EQ(readSmallFile(dir / "data", bytes.size()), bytes);
  EXPECT_EQ(readSmallFile(dir / "data", bytes.size() - 1), std::nullopt);
  EXPECT_EQ(readSmallFile(dir / "data", 0), std::nullopt);
}

// What stands where a file is read may be anything: nothing but a regular file is read, a link
// is not followed, and opening waits for nobody. A named pipe used to hang the open for good,
// a link to /dev/zero to read until memory ran out.
TEST(FileSystem, ReadingRefusesWhatIsNotARegularFileAtOnce) {
  TempDir dir;
  test::expectRefused(dir.path(), test::refusedReads, [](const std::string& path) { readFile(path); });
}

// A copy of a file another run left: the bytes, as a new file of its own, never more than the
// size it was looked at with, never through a link, never over what exists.
TEST(FileSystem, CopyIsByteForByteBoundedAndNew) {
  TempDir dir;
  const std::string bytes(3 << 20, 'x');
  test::writeFile(dir / "archive", bytes);
  copyFile(dir / "archive", dir / "copy", static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(test::readFile(dir / "copy"), bytes);
  EXPECT_EQ(modeOf(dir / "copy"), 0600u);

  EXPECT_EQ(systemErrorOf([&] { copyFile(dir / "archive", dir / "short", 1 << 20); }).errnum(), EFBIG);
  EXPECT_EQ(systemErrorOf([&] { copyFile(dir / "archive", dir / "copy", 1 << 30); }).errnum(), EEXIST);
  test::makeSymlink(dir / "archive", dir / "link");
  EXPECT_TRUE(test::thrown<RefusedFile>([&] { copyFile(dir / "link", dir / "through", 1 << 30); }));
}

TEST(FileSystem, AtomicWriteReplacesWholeAndLeavesNoTempFile) {
  TempDir dir;
  const std::string path = dir / "result.json";
  writeFileAtomically(path, "first");
  EXPECT_EQ(modeOf(path), 0644u & ~currentUmask());
  writeFileAtomically(path, "second, longer");
  EXPECT_EQ(test::readFile(path), "second, longer");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FileSystem, AtomicWriteFailureLeavesTheDirectoryAsItWas) {
  TempDir dir;
  test::writeFile(dir / "occupied/inside", "x");
  const std::string before = test::treeSnapshot(dir.path());
  // rename cannot put a file over a non-empty directory: the temp file must go again.
  SystemError error = systemErrorOf([&] { writeFileAtomically(dir / "occupied", "bytes"); });
  EXPECT_EQ(error.operation(), "写入");
  EXPECT_EQ(error.errnum(), EISDIR);
  EXPECT_EQ(test::treeSnapshot(dir.path()), before);

  EXPECT_EQ(systemErrorOf([&] { writeFileAtomically(dir / "missing/file", "x"); }).errnum(), ENOENT);
}

TEST(FileSystem, SyncTreeWalksWithoutFollowingOrFailingOnLinks) {
  TempDir dir;
  test::writeFile(dir / "tree/a/b.txt", "b");
  test::makeSymlink("/nowhere", dir / "tree/dangling");
  test::makeSymlink("/", dir / "tree/root-link");
  syncTree(dir / "tree");
  syncDirectory(dir / "tree");
  EXPECT_EQ(systemErrorOf([&] { syncTree(dir / "missing"); }).errnum(), ENOENT);
}

// A named pipe put in the place of a file between the walk's look and the flush's open does not
// make the flush wait for a writer: the flush either finds the file it looked at, or fails on
// what it found instead. Names of the tree are turned from files into pipes and back, over and
// over, while the tree is flushed again and again.
TEST(FileSystem, SyncTreeNeverWaitsOnAPipeSwappedIn) {
  TempDir dir;
  const std::string tree = dir / "tree";
  const std::string spare = dir / "spare";
  constexpr int names = 32;
  for (int name = 0; name < names; ++name) test::writeFile(tree + "/item-" + std::to_string(name), "x");
  test::makeDirs(spare);
  EXPECT_EQ(test::withinSeconds(10,
                                [&] {
                                  std::atomic<bool> done = false;
                                  std::thread swapper([&] {
                                    for (int round = 0; !done; ++round) {
                                      const std::string made = spare + "/made";
                                      if (round % 2 == 0) test::writeFile(made, "x");
                                      else ::mkfifo(made.c_str(), 0600);
                                      const std::string name = tree + "/item-" + std::to_string(round / 2 % names);
                                      ::rename(made.c_str(), name.c_str());
                                    }
                                  });
                                  for (int pass = 0; pass < 300; ++pass) {
                                    try {
                                      syncTree(tree);
                                    } catch (const SystemError&) {
                                      // What was found instead of the file it looked at.
                                    }
                                  }
                                  done = true;
                                  swapper.join();
                                  return std::string("flushed");
                                }),
            "flushed");
}

// Many files are flushed at once; of the files that cannot be opened, the one the walk meets
// first is named, whichever thread came to it. Unreadable to a user without privileges: as
// root the flush runs as one.
TEST(FileSystem, SyncTreeOfManyFilesNamesTheFirstFailureOfTheWalk) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string tree = dir / "tree";
  for (int folder = 0; folder < 8; ++folder)
    for (int file = 0; file < 25; ++file)
      test::writeFile(tree + "/f" + std::to_string(folder) + "/item-" + std::to_string(file), "x");
  EXPECT_EQ(test::withoutPrivileges([&] {
              syncTree(tree);
              return std::string("flushed");
            }),
            "flushed");

  std::vector<std::string> unreadable = {tree + "/f2/item-7", tree + "/f6/item-19", tree + "/f5/item-3"};
  for (const std::string& path : unreadable) ::chmod(path.c_str(), 0);
  std::string first;
  DirectoryWalk walk(tree);
  while (auto entry = walk.next())
    if (first.empty() && std::find(unreadable.begin(), unreadable.end(), *entry) != unreadable.end()) first = *entry;
  EXPECT_EQ(test::withoutPrivileges([&] { return systemErrorOf([&] { syncTree(tree); }).description(); }),
            SystemError("打开", first, EACCES).description());
}

// Writeback is a hint over whatever the tree holds: a named pipe in it does not make it wait, a
// link is not followed, and a single file or a missing tree is passed over without a word, as
// is a tree that grows while the background passes go over it.
TEST(FileSystem, WritebackWaitsForNothingTheTreeHolds) {
  TempDir dir;
  const std::string tree = dir / "tree";
  test::writeFile(tree + "/a/b.txt", "b");
  test::makeFifo(tree + "/a/pipe");
  test::makeSymlink("/dev/zero", tree + "/zero");
  test::makeSymlink("/nowhere", tree + "/dangling");
  EXPECT_EQ(test::withinSeconds(5,
                                [&] {
                                  startWriteback(tree);
                                  startWriteback(tree + "/a/b.txt");
                                  startWriteback(dir / "missing");
                                  BackgroundWriteback writeback(tree);
                                  test::writeFile(tree + "/a/c.txt", "c");
                                  writeback.filled();
                                  writeback.wait();
                                  return std::string("returned");
                                }),
            "returned");
  EXPECT_EQ(test::readFile(tree + "/a/c.txt"), "c");
}

TEST(FileSystem, FreeSpaceAndWritability) {
  TempDir dir;
  EXPECT_GT(freeSpace(dir.path()), 0);
  EXPECT_EQ(systemErrorOf([&] { freeSpace(dir / "missing"); }).operation(), "查询磁盘空间");
  EXPECT_TRUE(isWritable(dir.path()));
  EXPECT_FALSE(isWritable(dir / "missing"));
}

// Root may write anywhere: as root the question is asked by a user without privileges.
TEST(FileSystem, ReadOnlyDirectoryIsNotWritable) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  test::makeDirs(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0555);
  EXPECT_EQ(test::withoutPrivileges([&] { return std::string(isWritable(dir / "ro") ? "writable" : "read-only"); }),
            "read-only");
}

TEST(FileSystem, HomeDirectoryPrefersHomeThenThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  std::string savedHome = saved ? saved : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(homeDirectory(), "/some/home");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(homeDirectory(), ::getpwuid(::getuid())->pw_dir);
  ::unsetenv("HOME");
  EXPECT_EQ(homeDirectory(), ::getpwuid(::getuid())->pw_dir);
  if (saved) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(FileSystem, ExecutableDirectoryHoldsThisProgram) {
  EXPECT_EQ(executableDirectory(), std::filesystem::canonical(CORVANE_BINARY_DIR "/tests").string());
}

TEST(FileSystem, ReadableFileReportsReadErrorsAfterOpening) {
  // A regular file by its kind whose reading at offset 0 fails: no memory is mapped there.
  ReadableFile file("/proc/self/mem");
  char buffer[16];
  SystemError error = systemErrorOf([&] { file.read(buffer, sizeof buffer); });
  EXPECT_EQ(error.errnum(), EIO);
  EXPECT_EQ(error.operation(), "读取");
}

}  // namespace
}  // namespace corvane::platform
