// The inventory with hashing threads against the inventory that hashes as it walks: the same
// manifest and the same failure, over and over, for trees whose failures lie in every order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "platform/directory_walk.h"
#include "primitives/inventory.h"
#include "tests/primitives/fixtures.h"
#include "tests/support/temp_tree.h"

namespace corvane {
namespace {

using test::TempDir;

constexpr int repetitions = 50;
constexpr unsigned threadCounts[] = {2, 3, 16};

// The manifest as text, or the failure as failureOf gives it.
std::string outcome(const std::string& root, unsigned threads, bool sideBySide = false) {
  try {
    std::string text = "manifest:";
    InventoryOptions options{threads};
    options.sideBySide = sideBySide;
    for (const auto& [key, value] : inventory(root, {}, options)) text += "\n" + key + " " + value;
    return text;
  } catch (const RepairError& e) {
    return "RepairError: " + e.message();
  } catch (const SystemError& e) {
    return "SystemError: " + e.description();
  }
}

// A tree whose top level is a row of folders ("parts") in the order the walk visits them:
// everything placed in one part comes, in walk order, before everything in the parts after it,
// whatever order the file system lists names in.
struct PartedTree {
  std::string root;
  std::vector<std::string> parts;  // relative paths, in walk order
  std::string path(size_t part) const { return root + "/" + parts.at(part); }
};

PartedTree partedTree(const std::string& root, size_t count) {
  for (size_t i = 0; i < count; ++i) test::makeDirs(root + "/part" + std::to_string(i));
  PartedTree tree{root, {}};
  platform::DirectoryWalk walk(root);
  while (auto path = walk.next()) tree.parts.push_back(path->substr(root.size() + 1));
  return tree;
}

// What a part may hold; each builder fills the folder at `at` (created already).
using Part = std::function<void(const std::string& at)>;

std::string bytes(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  for (char& c : text) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 24);
  }
  return text;
}

// `count` files of 0 to 4 KiB, 25 to a folder.
Part smallFiles(int count) {
  return [count](const std::string& at) {
    for (int i = 0; i < count; ++i)
      test::writeFile(at + "/d" + std::to_string(i / 25) + "/f" + std::to_string(i),
                      bytes(static_cast<size_t>(i * 37 % 4097), static_cast<uint32_t>(i)));
  };
}

Part largeFiles(std::vector<size_t> sizes) {
  return [sizes](const std::string& at) {
    for (size_t i = 0; i < sizes.size(); ++i) test::writeFile(at + "/large" + std::to_string(i), bytes(sizes[i], 7));
  };
}

Part linksAndNames() {
  return [](const std::string& at) {
    test::writeFile(at + "/target/inside", "in");
    test::makeSymlink("target", at + "/to-folder");
    test::makeSymlink("../x", at + "/up");
    test::makeSymlink("/nowhere/at/all", at + "/dangling");
    test::writeFile(at + "/.hidden", "");
    test::writeFile(at + "/字幕 文件/名称 ü.txt", "unicode");
    test::writeFile(at + "/Plugin.app/Contents/MacOS/plugin", "elf");
    test::makeDirs(at + "/empty/deeper");
  };
}

// A named pipe `depth` folders below the part.
Part fifo(int depth) {
  return [depth](const std::string& at) {
    std::string folder = at;
    for (int i = 0; i < depth; ++i) folder += "/level" + std::to_string(i);
    test::makeDirs(folder);
    if (::mkfifo((folder + "/pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  };
}

// `count` files that only root may open.
Part unopenableFiles(int count) {
  return [count](const std::string& at) {
    for (int i = 0; i < count; ++i) {
      const std::string path = at + "/closed" + std::to_string(i);
      test::writeFile(path, "secret");
      ::chmod(path.c_str(), 0);
    }
  };
}

// A folder that only root may read, with a file in it.
Part unreadableFolder() {
  return [](const std::string& at) {
    test::writeFile(at + "/locked/secret", "s");
    ::chmod((at + "/locked").c_str(), 0);
  };
}

struct TreeCase {
  const char* name;
  std::vector<Part> parts;
  // What the outcome begins with, given the tree: its manifest, or the first failure in walk
  // order.
  std::function<std::string(const PartedTree&)> expected;
};

// Names the case in the test's listing.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

std::string manifestOutcome(const PartedTree&) { return "manifest:"; }
std::function<std::string(const PartedTree&)> specialFile(size_t part, const std::string& below) {
  return [=](const PartedTree& tree) {
    return "RepairError: 数据中存在特殊文件，已停止：" + tree.parts.at(part) + below;
  };
}
std::function<std::string(const PartedTree&)> unopenable(size_t part) {
  return [=](const PartedTree& tree) { return "SystemError: 无法读取“" + tree.path(part) + "/closed"; };
}
std::function<std::string(const PartedTree&)> unreadable(size_t part) {
  return [=](const PartedTree& tree) {
    return "SystemError: 无法读取文件夹“" + tree.path(part) + "/locked”：没有访问权限。";
  };
}

const TreeCase treeCases[] = {
    {"many small files", {smallFiles(150), smallFiles(150)}, manifestOutcome},
    {"few large files among small ones",
     {largeFiles({0, 1048576, 1048577}), smallFiles(60), largeFiles({3 * 1048576 + 5})},
     manifestOutcome},
    {"a file larger than a run after small ones", {smallFiles(60), largeFiles({9 * 1048576 + 1}), smallFiles(5)},
     manifestOutcome},
    {"links, hidden and Unicode names, empty folders", {linksAndNames(), smallFiles(40)}, manifestOutcome},
    {"a named pipe first", {fifo(0), smallFiles(150)}, specialFile(0, "/pipe")},
    {"a named pipe between files", {smallFiles(100), fifo(1), smallFiles(100)}, specialFile(1, "/level0/pipe")},
    {"a named pipe deep after many files",
     {smallFiles(150), largeFiles({2 * 1048576}), fifo(3)},
     specialFile(2, "/level0/level1/level2/pipe")},
    // Right after the file, so that the walk meets the pipe while the file waits for a thread.
    {"an unopenable file before a named pipe",
     {smallFiles(100), unopenableFiles(1), fifo(0), smallFiles(100)},
     unopenable(1)},
    {"an unopenable file before a deep named pipe", {smallFiles(100), unopenableFiles(1), fifo(3)}, unopenable(1)},
    {"a named pipe before an unopenable file",
     {smallFiles(100), fifo(1), smallFiles(100), unopenableFiles(1)},
     specialFile(1, "/level0/pipe")},
    {"many unopenable files after a large one",
     {largeFiles({4 * 1048576}), unopenableFiles(40), smallFiles(60)},
     unopenable(1)},
    {"an unopenable file before an unreadable folder",
     {smallFiles(100), unopenableFiles(1), unreadableFolder()},
     unopenable(1)},
    {"an unreadable folder before a named pipe", {smallFiles(100), unreadableFolder(), fifo(0)}, unreadable(1)},
    {"a named pipe before an unreadable folder", {fifo(0), unreadableFolder(), smallFiles(50)}, specialFile(0, "/pipe")},
    {"an unreadable folder after many files", {smallFiles(300), unreadableFolder()}, unreadable(1)},
};

class InventoryThreads : public testing::TestWithParam<TreeCase> {};

TEST_P(InventoryThreads, SameManifestAndFailureAsHashingWhileWalking) {
  const TreeCase& c = GetParam();
  TempDir dir;
  // Open to the unprivileged child; the files themselves are 0644 and the folders 0755 (umask 022).
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const mode_t umask = ::umask(022);
  const PartedTree tree = partedTree(dir / "tree", c.parts.size());
  for (size_t i = 0; i < c.parts.size(); ++i) c.parts[i](tree.path(i));
  ::umask(umask);

  // The first line is the outcome of the inline walk hashing file after file; then every run
  // whose outcome differs, files hashed side by side or not.
  const std::string report = test::withoutPrivileges([&] {
    const std::string inline_ = outcome(tree.root, 1);
    std::string differences;
    for (int run = 0; run < repetitions; ++run) {
      for (unsigned threads : {1u, threadCounts[0], threadCounts[1], threadCounts[2]}) {
        for (bool sideBySide : {false, true}) {
          if (threads == 1 && !sideBySide) continue;
          const std::string parallel = outcome(tree.root, threads, sideBySide);
          if (parallel != inline_)
            differences += "\nrun " + std::to_string(run) + " with " + std::to_string(threads) + " threads" +
                           (sideBySide ? " side by side: " : ": ") + parallel.substr(0, 300);
        }
      }
    }
    std::string escaped;
    for (char ch : inline_) escaped += ch == '\n' ? '\t' : ch;
    return escaped + differences;
  });
  const std::string inlineOutcome = report.substr(0, report.find('\n'));
  EXPECT_EQ(inlineOutcome.rfind(c.expected(tree), 0), 0u) << inlineOutcome.substr(0, 300);
  EXPECT_EQ(report.find('\n'), std::string::npos) << report.substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(Trees, InventoryThreads, testing::ValuesIn(treeCases),
                         [](const testing::TestParamInfo<TreeCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(InventoryThreads, ProgressComesOnTheCallersThreadAndEndsAtTheTotals) {
  TempDir dir;
  smallFiles(200)(dir / "d");
  largeFiles({5 * 1048576 + 3})(dir / "d");
  const Manifest expected = inventory(dir / "d", {}, InventoryOptions{1});
  int64_t expectedBytes = 5 * 1048576 + 3;
  for (int i = 0; i < 200; ++i) expectedBytes += i * 37 % 4097;

  for (unsigned threads : threadCounts) {
    int64_t lastEntries = 0, lastBytes = 0;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    const Manifest manifest = inventory(
        dir / "d",
        [&](int64_t entries, int64_t bytes) {
          elsewhere |= std::this_thread::get_id() != caller;
          EXPECT_GE(entries, lastEntries);
          EXPECT_GE(bytes, lastBytes);
          lastEntries = entries;
          lastBytes = bytes;
        },
        InventoryOptions{threads});
    EXPECT_EQ(manifest, expected) << threads;
    EXPECT_FALSE(elsewhere) << threads;
    EXPECT_EQ(lastEntries, static_cast<int64_t>(expected.size())) << threads;
    EXPECT_EQ(lastBytes, expectedBytes) << threads;
  }
}

TEST(InventoryThreads, WhatTheProgressThrowsPassesThroughAndEndsTheThreads) {
  TempDir dir;
  smallFiles(300)(dir / "d");
  largeFiles({8 * 1048576})(dir / "d");
  struct Stop {};
  for (unsigned threads : threadCounts) {
    int calls = 0;
    EXPECT_THROW(inventory(
                     dir / "d",
                     [&](int64_t, int64_t) {
                       if (++calls == 3) throw Stop{};
                     },
                     InventoryOptions{threads}),
                 Stop)
        << threads;
  }
}

}  // namespace
}  // namespace corvane
