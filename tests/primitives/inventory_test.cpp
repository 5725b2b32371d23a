#include "primitives/inventory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "primitives/digest.h"
#include "tests/primitives/fixtures.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

using test::failureOf;
using test::TempDir;

const std::string notAFolder = "RepairError: 数据目录不是普通文件夹，已停止。";

// The 64-digit digest of `bytes`, through a file of its own.
std::string digestOf(const std::string& bytes) {
  TempDir dir;
  test::writeFile(dir / "f", bytes);
  return digest(dir / "f");
}

TEST(Inventory, MissingOrEmptyRootGivesTheEmptyManifest) {
  TempDir dir;
  test::makeDirs(dir / "empty");
  test::makeSymlink("nowhere", dir / "dangling");
  EXPECT_TRUE(inventory(dir / "missing").empty());
  EXPECT_TRUE(inventory(dir / "dangling").empty());
  EXPECT_TRUE(inventory(dir / "empty").empty());
}

TEST(Inventory, RootThatIsNotADirectoryItselfIsRefused) {
  TempDir dir;
  test::writeFile(dir / "file", "x");
  test::makeDirs(dir / "real");
  test::makeSymlink("real", dir / "link-to-dir");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* root : {"file", "link-to-dir", "pipe"}) {
    EXPECT_EQ(failureOf([&] { inventory(dir / root); }), notAFolder) << root;
  }
}

TEST(Inventory, DescribesEveryKindOfEntryWithoutFollowingLinks) {
  TempDir dir;
  const std::string root = dir / "data";
  test::writeFile(root + "/a/b.txt", "bee");
  test::writeFile(root + "/.hidden", "");
  test::writeFile(root + "/.config/.inner", "in");
  test::writeFile(root + "/Plugin.app/Contents/MacOS/plugin", "elf");
  test::writeFile(root + "/字幕 文件/名称 ü.txt", "unicode");
  test::makeSymlink("../x", root + "/a/up");
  test::makeSymlink("/nowhere/at/all", root + "/dangling");
  test::makeSymlink("a", root + "/to-a");  // a link to a directory: only its own entry
  test::makeSymlink(dir.path(), root + "/outside");

  Manifest expected = {
      {"a", "directory"},
      {"a/b.txt", digestOf("bee")},
      {"a/up", "link:../x"},
      {".hidden", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {".config", "directory"},
      {".config/.inner", digestOf("in")},
      {"Plugin.app", "directory"},
      {"Plugin.app/Contents", "directory"},
      {"Plugin.app/Contents/MacOS", "directory"},
      {"Plugin.app/Contents/MacOS/plugin", digestOf("elf")},
      {"字幕 文件", "directory"},
      {"字幕 文件/名称 ü.txt", digestOf("unicode")},
      {"dangling", "link:/nowhere/at/all"},
      {"to-a", "link:a"},
      {"outside", "link:" + dir.path()},
  };
  EXPECT_EQ(inventory(root), expected);
  EXPECT_EQ(inventory(root + "/"), expected);
}

TEST(Inventory, MetadataLeavesTheManifestAloneContentChangesIt) {
  TempDir dir;
  test::writeFile(dir / "d/file", "content");
  const Manifest before = inventory(dir / "d");
  ASSERT_EQ(::chmod((dir / "d/file").c_str(), 0600), 0);
  std::filesystem::last_write_time(dir / "d/file", std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  EXPECT_EQ(inventory(dir / "d"), before);
  test::writeFile(dir / "d/file", "Content");
  Manifest after = inventory(dir / "d");
  EXPECT_NE(after.at("file"), before.at("file"));
  EXPECT_EQ(after.size(), before.size());
}

TEST(Inventory, SpecialFilesStopItWithTheirRelativePath) {
  TempDir dir;
  test::writeFile(dir / "fifo/sub/ok.txt", "ok");
  ASSERT_EQ(::mkfifo((dir / "fifo/sub/管道").c_str(), 0600), 0);
  EXPECT_EQ(failureOf([&] { inventory(dir / "fifo"); }), "RepairError: 数据中存在特殊文件，已停止：sub/管道");

  // A socket, bound where its path fits in sockaddr_un.
  test::makeDirs(dir / "sock/s");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = dir / "sock/s/socket";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(failureOf([&] { inventory(dir / "sock"); }), "RepairError: 数据中存在特殊文件，已停止：s/socket");
}

TEST(Inventory, AWalkErrorEndsItAndIsReportedUnchanged) {
  TempDir dir;
  test::writeFile(dir / "data/only/file.txt", "x");
  // The directory disappears after it was reported and before the walk enters it.
  auto removeIt = [&](int64_t entries, int64_t) {
    if (entries == 1) std::filesystem::remove_all(dir / "data/only");
  };
  auto error = test::thrown<SystemError>([&] { inventory(dir / "data", removeIt); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnum(), ENOENT);
  EXPECT_EQ(error->path(), dir / "data/only");
}

// A data file swapped, after the walk looked at it and before it is opened, for a named pipe
// used to hang the hashing in open, for a link to /dev/zero to hash for ever, and for a link or
// another file to hash what was not walked. What is opened must be the regular file the walk
// saw, on the caller's thread and on hashing threads alike, files hashed side by side or not.
TEST(Inventory, AFileSwappedBeforeItIsOpenedIsNeverReadAsSomethingElse) {
  const std::string special = "RepairError: 数据中存在特殊文件，已停止：sub/file";
  const struct {
    test::HostileFile file;
    std::string cause;  // of the SystemError, or empty for `special`
  } rows[] = {
      {test::fifo, ""},
      {test::linkToZero, "这是一个符号链接"},
      {test::linkToNull, "这是一个符号链接"},
      {test::danglingLink, "这是一个符号链接"},
      {{"another file", [](const std::string& p) { test::writeFile(p, "x"); }}, "文件在检查之后被替换"},
  };
  for (auto [threads, sideBySide] : {std::pair{1u, false}, {4u, false}, {1u, true}, {4u, true}}) {
    for (const auto& row : rows) {
      TempDir dir;
      test::writeFile(dir / "data/a", "a");
      test::writeFile(dir / "data/sub/file", "x");
      test::writeFile(dir / "data/z", "z");
      row.file.make(dir / "swap");
      const std::string swapped = dir / "data/sub/file";
      InventoryOptions options{threads};
      options.sideBySide = sideBySide;
      options.beforeOpening = [&](const std::string& path) {
        if (path == swapped) std::filesystem::rename(dir / "swap", swapped);
      };
      EXPECT_EQ(test::withinSeconds(10, [&] { return failureOf([&] { inventory(dir / "data", {}, options); }); }),
                row.cause.empty() ? special : "SystemError: 无法读取“" + swapped + "”：" + row.cause + "。")
          << row.file.name << " on " << threads << " threads" << (sideBySide ? ", side by side" : "");
    }
  }
}

// The tree changes between two looks the inventory takes at one path: the root removed after it
// was seen to exist, an entry removed after its directory was listed, a link made a file after
// the walk saw a link. What then cannot be read fails the call with the platform's own error.
TEST(Inventory, WhatCannotBeReadBetweenTwoLooksFailsWithThePlatformsError) {
  const std::string gone = "”：文件或文件夹不存在。";
  for (unsigned threads : {1u, 4u}) {
    TempDir dir;
    const std::string root = dir / "data";
    InventoryOptions options{threads};

    test::makeDirs(root);
    options.beforeReading = [&](const std::string& path) {
      if (path == root) std::filesystem::remove(root);
    };
    EXPECT_EQ(failureOf([&] { inventory(root, {}, options); }), "SystemError: 无法读取属性“" + root + gone)
        << threads << " threads";

    // Links, so that every thread count reports after each of them.
    test::makeDirs(root);
    test::makeSymlink("x", root + "/a");
    test::makeSymlink("y", root + "/b");
    options.beforeReading = nullptr;
    auto removeBoth = [&](int64_t entries, int64_t) {
      if (entries == 1) std::filesystem::remove(root + "/a"), std::filesystem::remove(root + "/b");
    };
    const std::string failure = failureOf([&] { inventory(root, removeBoth, options); });
    EXPECT_TRUE(failure == "SystemError: 无法读取属性“" + root + "/a" + gone ||
                failure == "SystemError: 无法读取属性“" + root + "/b" + gone)
        << failure << " on " << threads << " threads";

    test::makeSymlink("x", root + "/link");
    options.beforeReading = [&](const std::string& path) {
      if (path != root + "/link") return;
      std::filesystem::remove(path);
      test::writeFile(path, "now a file");
    };
    EXPECT_EQ(failureOf([&] { inventory(root, {}, options); }),
              "SystemError: 无法读取链接“" + root + "/link" + "”：参数无效。")
        << threads << " threads";
  }
}

// Root reads every folder and file: these run as an unprivileged user.
TEST(Inventory, UnreadableSubdirectoryFailsTheWholeCall) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::writeFile(dir / "data/locked/secret", "s");
  test::writeFile(dir / "data/open", "o");
  ASSERT_EQ(::chmod((dir / "data/locked").c_str(), 0), 0);
  EXPECT_EQ(test::withoutPrivileges([&] { return failureOf([&] { inventory(dir / "data"); }); }),
            "SystemError: 无法读取文件夹“" + (dir / "data/locked") + "”：没有访问权限。");
}

TEST(Inventory, UnreadableRootOrFileIsReported) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::makeDirs(dir / "closed");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  test::writeFile(dir / "data/private", "p");
  ASSERT_EQ(::chmod((dir / "data/private").c_str(), 0), 0);
  EXPECT_EQ(test::withoutPrivileges([&] {
              return failureOf([&] { inventory(dir / "closed"); }) + "\n" + failureOf([&] { inventory(dir / "data"); });
            }),
            "RepairError: 无法检查数据目录。\nSystemError: 无法读取“" + (dir / "data/private") + "”：没有访问权限。");
}

// Hashing on the caller's thread reports after every entry and every chunk; the threads' reports
// are in inventory_threads_test.cpp.
TEST(Inventory, ProgressCountsEntriesAndBytes) {
  TempDir dir;
  test::writeFile(dir / "d/a", std::string(1048577, 'a'));
  test::writeFile(dir / "d/s/b", "bb");
  int64_t lastEntries = 0, lastBytes = 0, calls = 0;
  Manifest manifest = inventory(
      dir / "d",
      [&](int64_t entries, int64_t bytes) {
        EXPECT_GE(entries, lastEntries);
        EXPECT_GE(bytes, lastBytes);
        lastEntries = entries;
        lastBytes = bytes;
        ++calls;
      },
      InventoryOptions{1});
  EXPECT_EQ(lastEntries, 3);
  EXPECT_EQ(lastBytes, 1048577 + 2);
  EXPECT_GE(calls, 3);
}

}  // namespace
}  // namespace corvane
