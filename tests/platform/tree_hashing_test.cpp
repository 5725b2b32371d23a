#include "platform/tree_hashing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane::platform {
namespace {

using test::TempDir;

std::string sha256(const std::string& bytes) {
  Sha256Stream stream;
  stream.update(bytes.data(), bytes.size());
  return stream.finish();
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

FileIdentity identityAt(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return identityOf(st);
}

// A file handed over by its path alone, as one the walk saw.
WalkedFile byPath(const std::string& path, bool seen = true) {
  struct stat st {};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  WalkedFile file{{}, {}, path, std::nullopt, there ? static_cast<int64_t>(st.st_size) : 0};
  if (seen && there) file.seen = identityOf(st);
  return file;
}

struct Way {
  unsigned threads;
  SideBySide sideBySide;
};

std::string describe(const Way& way) {
  return std::to_string(way.threads) + " thread(s)" + (way.sideBySide == SideBySide::always ? ", side by side" : "");
}

const Way ways[] = {{1, SideBySide::never}, {4, SideBySide::never}, {1, SideBySide::always}, {4, SideBySide::always}};

// Files of many sizes, a large one after small ones among them, with pieces of the caller's own
// between them: every value comes back to its file, in the order handed over, on the caller's
// thread, and every byte is read once.
TEST(TreeHashing, DeliversEachDigestInWalkOrderWhicheverWayItHashes) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::size_t> sizes = {0, 1, 64, 32768, 32769, 131072, 131073, 9u << 20, 5, 300000};
  for (std::size_t i = 0; i < 150; ++i) sizes.push_back(211 * i % 5000);
  int64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    paths.push_back(dir / ("f" + std::to_string(i)));
    test::writeFile(paths.back(), pattern(sizes[i], static_cast<unsigned>(i)));
    total += static_cast<int64_t>(sizes[i]);
  }
  const std::thread::id caller = std::this_thread::get_id();
  for (const Way& way : ways) {
    SCOPED_TRACE(describe(way));
    std::mutex mutex;
    int64_t read = 0;
    std::vector<std::string> delivered;  // "f<i>:<digest>" or "piece <n>"
    TreeHashingOptions options{.pool = {.threads = way.threads},
                               .sideBySide = way.sideBySide,
                               .runFiles = 16,
                               .runBytes = int64_t{1} << 20,
                               .read = [&](int64_t bytes) {
                                 std::lock_guard lock(mutex);
                                 read += bytes;
                               }};
    TreeHashing<std::size_t> hashing(options, [&](std::size_t& index, std::optional<Sha256Value>& value) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      ASSERT_TRUE(value);
      delivered.push_back("f" + std::to_string(index) + ":" + hexText(*value));
    });
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      ASSERT_TRUE(hashing.add(byPath(paths[i]), i));
      expected.push_back("f" + std::to_string(i) + ":" + sha256(test::readFile(paths[i])));
      if (i % 40 == 39) {
        const std::string piece = "piece " + std::to_string(i);
        ASSERT_TRUE(hashing.add([](const WorkerPool::Token&) {}, [&, piece] { delivered.push_back(piece); }));
        expected.push_back(piece);
      }
    }
    hashing.finish();
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(read, total);
  }
}

// The failure kept is the earliest in walk order, whichever thread meets it first; nothing
// handed over after it is opened; and a refusal the caller lets pass skips the file alone.
TEST(TreeHashing, KeepsTheEarliestFailureAndOpensNothingAfterIt) {
  TempDir dir;
  test::writeFile(dir / "big", pattern(3 << 20, 1));
  test::writeFile(dir / "small", "abc");
  test::makeDirs(dir / "folder");
  test::makeSymlink("small", dir / "link");
  const std::string big = dir / "big", small = dir / "small", folder = dir / "folder", missing = dir / "missing",
                    link = dir / "link";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string failing;  // the path in the error; empty: none
    int errnum;
  } cases[] = {
      // A directory opens, then fails its first read; a missing file fails to open.
      {"a read failing before a later open fails", {big, folder, small, missing, small}, folder, EISDIR},
      {"an open failing after a long file that reads well", {big, big, missing, small, folder}, missing, ENOENT},
      {"the only failure after many good files",
       {small, small, small, small, small, small, small, small, small, small, small, small, small, small, small, small,
        small, small, big, missing, small},
       missing, ENOENT},
  };
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(describe(way) + ": " + c.name);
      std::mutex mutex;
      std::vector<std::string> opened;
      TreeHashingOptions options{.pool = {.threads = way.threads},
                                 .sideBySide = way.sideBySide,
                                 .runFiles = 4,
                                 .runBytes = int64_t{1} << 20,
                                 .beforeOpening = [&](const WalkedFile& file) {
                                   std::lock_guard lock(mutex);
                                   opened.push_back(file.path);
                                 }};
      TreeHashing<std::size_t> hashing(options, [](std::size_t&, std::optional<Sha256Value>&) {});
      const auto failure = test::thrown<SystemError>([&] {
        for (std::size_t i = 0; i < c.files.size(); ++i) {
          if (!hashing.add(byPath(c.files[i], false), i)) break;
        }
        hashing.finish();
      });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->errnum(), c.errnum);
      EXPECT_NE(failure->description().find(c.failing), std::string::npos) << failure->description();
      if (way.threads == 1) {
        // On the caller's thread the pieces run as they are handed over: the failing file is the
        // last one opened.
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back(), c.failing);
      }
    }
  }

  // A link where a file was expected: the refusal is the failure, unless the caller lets it pass.
  for (const Way& way : ways) {
    SCOPED_TRACE(describe(way));
    const auto refused = test::thrown<RefusedFile>([&] {
      TreeHashing<int> hashing({.pool = {.threads = way.threads}, .sideBySide = way.sideBySide},
                               [](int&, std::optional<Sha256Value>&) {});
      hashing.add(byPath(small), 0);
      hashing.add(byPath(link), 1);
      hashing.finish();
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->found(), FileKind::symlink);

    std::vector<std::string> values;
    TreeHashing<int> hashing(
        {.pool = {.threads = way.threads},
         .sideBySide = way.sideBySide,
         .refused = [](const RefusedFile&, const WalkedFile&) {}},
        [&](int&, std::optional<Sha256Value>& value) { values.push_back(value ? hexText(*value) : "skipped"); });
    for (const std::string& path : {small, link, small}) hashing.add(byPath(path), 0);
    hashing.finish();
    EXPECT_EQ(values, (std::vector<std::string>{sha256("abc"), "skipped", sha256("abc")}));
  }
}

// A folder swapped for a link after the walk listed it: while the walk holds the folder, the
// file is opened in it and is the one the walk saw; once the walk has let it go, the path
// leads elsewhere, and what is found there is refused as not the file the walk saw.
TEST(TreeHashing, OpensInTheFolderTheWalkHoldsNeverThroughAFolderSwappedSince) {
  TempDir dir;
  test::writeFile(dir / "tree/a/f", "walked");
  test::writeFile(dir / "elsewhere/f", "elsewhere");
  const FileIdentity seen = identityAt(dir / "tree/a/f");
  HeldFolder folder = std::make_shared<const OpenObject>(openDirectory(Location::of(dir / "tree/a")));
  ASSERT_EQ(std::rename((dir / "tree/a").c_str(), (dir / "moved").c_str()), 0);
  test::makeSymlink(dir / "elsewhere", dir / "tree/a");

  for (const Way& way : ways) {
    SCOPED_TRACE(describe(way));
    std::vector<std::string> values;
    TreeHashing<int> held({.pool = {.threads = way.threads}, .sideBySide = way.sideBySide},
                          [&](int&, std::optional<Sha256Value>& value) { values.push_back(hexText(*value)); });
    held.add({folder, "f", dir / "tree/a/f", seen, 6}, 0);
    held.add({folder, "f", dir / "tree/a/f", seen, 6}, 1);
    held.finish();
    EXPECT_EQ(values, (std::vector<std::string>{sha256("walked"), sha256("walked")}));
  }

  std::weak_ptr<const OpenObject> released = folder;
  folder.reset();
  const auto refused = test::thrown<RefusedFile>([&] {
    TreeHashing<int> hashing({.pool = {.threads = 1}}, [](int&, std::optional<Sha256Value>&) {});
    hashing.add({released, "f", dir / "tree/a/f", seen, 6}, 0);
    hashing.finish();
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->found(), FileKind::regular);
}

}  // namespace
}  // namespace corvane::platform
