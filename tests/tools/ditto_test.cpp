// ditto: a tree with links, modes, times, extended attributes and owners, copied by the real tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/tools/tool_run.h"
#include "tools/ditto/copy_tree.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

// What treeSnapshot leaves out: owners, both times of every object (links and directories
// too), extended attributes, and which files share an inode.
std::string metadataSnapshot(const std::string& root) {
  std::vector<std::string> lines;
  std::vector<std::pair<ino_t, std::string>> inodes;
  auto describe = [&](const std::string& path, const std::string& relative) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      lines.push_back(relative + " <gone>");
      return;
    }
    std::ostringstream line;
    line << relative << " owner=" << st.st_uid << ":" << st.st_gid << " atime=" << st.st_atim.tv_sec
         << "." << st.st_atim.tv_nsec << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) inodes.emplace_back(st.st_ino, relative);
    char names[4096];
    ssize_t size = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    for (ssize_t at = 0; at < size;) {
      std::string name(names + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      char value[1024];
      ssize_t length = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
      attributes.push_back(name + "=" + std::string(value, length > 0 ? length : 0));
    }
    std::sort(attributes.begin(), attributes.end());
    for (const std::string& attribute : attributes) line << " " << attribute;
    lines.push_back(line.str());
  };
  describe(root, ".");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    describe(it->path().string(), it->path().lexically_relative(root).string());
  }
  std::sort(inodes.begin(), inodes.end());
  for (std::size_t i = 1; i < inodes.size(); ++i) {
    if (inodes[i].first == inodes[i - 1].first) {
      lines.push_back("hard link " + inodes[i - 1].second + " = " + inodes[i].second);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

void setTimes(const std::string& path, long seconds) {
  const timespec times[2] = {{seconds, 123456789}, {seconds + 7, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Whether the file system under `dir` takes user extended attributes.
bool userAttributesWork(const std::string& dir) {
  const std::string probe = dir + "/.xattr-probe";
  writeFile(probe, "");
  bool works = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return works;
}

// A data directory as the repair meets it: nested folders, hidden files, Unicode names,
// links of every sort, odd modes, a FIFO, a hard link, and times set to the nanosecond.
std::string makeTree(const TempDir& dir, bool withAttributes) {
  const std::string src = dir / "src";
  writeFile(src + "/歌词/晴天.txt", "故事的小黄花\n");
  writeFile(src + "/.hidden/settings.plist", "<plist/>");
  writeFile(src + "/bin/tool", "#!/bin/sh\n");
  writeFile(src + "/readonly.txt", "keep");
  writeFile(src + "/locked/inside.txt", "inside");
  writeFile(src + "/big.bin", std::string(3 << 20, 'z'));
  makeDirs(src + "/empty");
  makeSymlink("歌词/晴天.txt", src + "/relative-link");
  makeSymlink("/nonexistent/target", src + "/absolute-dangling-link");
  makeSymlink("歌词", src + "/directory-link");
  EXPECT_EQ(link((src + "/bin/tool").c_str(), (src + "/bin/tool-again").c_str()), 0);
  EXPECT_EQ(mkfifo((src + "/pipe").c_str(), 0640), 0);
  chmod((src + "/bin/tool").c_str(), 04755);
  chmod((src + "/readonly.txt").c_str(), 0444);
  chmod((src + "/歌词").c_str(), 0750);
  if (withAttributes) {
    EXPECT_EQ(setxattr((src + "/歌词/晴天.txt").c_str(), "user.origin", "studio", 6, 0), 0);
    EXPECT_EQ(setxattr((src + "/歌词").c_str(), "user.tag", "lyrics", 6, 0), 0);
  }
  if (runningAsRoot()) {
    EXPECT_EQ(lchown((src + "/歌词/晴天.txt").c_str(), 1234, 5678), 0);
    EXPECT_EQ(lchown((src + "/relative-link").c_str(), 4321, 8765), 0);
  }
  long t = 1500000000;
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    setTimes(it->path().string(), t += 100);
  }
  chmod((src + "/locked").c_str(), 0555);
  setTimes(src + "/locked", 1400000000);
  setTimes(src, 1300000000);
  return src;
}

TEST(Ditto, CopiesTreeWithMetadata) {
  TempDir dir;
  const bool attributes = userAttributesWork(dir.path());
  const std::string src = makeTree(dir, attributes);
  const std::string structure = treeSnapshot(src);
  const std::string metadata = metadataSnapshot(src);
  const std::string dst = dir / "copy";

  ToolRun run = runTool("ditto", {src, dst});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  // Metadata first: reading the copy's files for their contents may move their access times.
  EXPECT_EQ(metadataSnapshot(dst), metadata);
  EXPECT_EQ(treeSnapshot(dst), structure);
  EXPECT_EQ(treeSnapshot(src), structure) << "the source changed";

  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dst + "/pipe")));
  EXPECT_EQ(fs::read_symlink(dst + "/directory-link"), "歌词");
  if (attributes) {
    EXPECT_NE(metadata.find("user.origin=studio"), std::string::npos);
  } else {
    std::cout << "[  NOTE    ] no user extended attributes here; they were not compared\n";
  }
  if (runningAsRoot()) {
    EXPECT_NE(metadata.find("owner=1234:5678"), std::string::npos);
  }
}

TEST(Ditto, MakesMissingParentsAndMergesIntoAnExistingDirectory) {
  TempDir dir;
  writeFile(dir / "src/a.txt", "new a");
  writeFile(dir / "src/sub/b.txt", "b");
  makeSymlink("a.txt", dir / "src/link");

  ToolRun fresh = runTool("ditto", {dir / "src", dir / "one/two/three"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(treeSnapshot(dir / "one/two/three"), treeSnapshot(dir / "src"));

  writeFile(dir / "into/a.txt", "old a");
  writeFile(dir / "into/keep.txt", "kept");
  writeFile(dir / "into/link", "a file where the link goes");
  ToolRun merge = runTool("ditto", {dir / "src", dir / "into"});
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(readFile(dir / "into/a.txt"), "new a");
  EXPECT_EQ(readFile(dir / "into/keep.txt"), "kept");
  EXPECT_EQ(fs::read_symlink(dir / "into/link"), "a.txt");
}

TEST(Ditto, FollowsOnlyTheSourceItself) {
  TempDir dir;
  writeFile(dir / "real/file.txt", "x");
  makeSymlink("file.txt", dir / "real/inner-link");
  makeSymlink("real", dir / "src-link");
  ToolRun run = runTool("ditto", {dir / "src-link", dir / "copy"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "copy")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "copy/inner-link")));
  EXPECT_EQ(treeSnapshot(dir / "copy"), treeSnapshot(dir / "real"));

  ToolRun single = runTool("ditto", {dir / "real/file.txt", dir / "single.txt"});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(readFile(dir / "single.txt"), "x");
}

// The source reached through a link brings the attributes of what the link names.
TEST(Ditto, FollowedSourceKeepsItsOwnAttributes) {
  TempDir dir;
  if (!userAttributesWork(dir.path())) GTEST_SKIP() << "no user extended attributes here";
  writeFile(dir / "real/file.txt", "x");
  ASSERT_EQ(setxattr((dir / "real").c_str(), "user.tag", "folder", 6, 0), 0);
  ASSERT_EQ(setxattr((dir / "real/file.txt").c_str(), "user.tag", "file", 4, 0), 0);
  makeSymlink("real", dir / "folder-link");
  makeSymlink("real/file.txt", dir / "file-link");
  for (const auto& [source, copy, value] :
       {std::tuple{"folder-link", "folder-copy", "folder"}, {"file-link", "file-copy", "file"}}) {
    ToolRun run = runTool("ditto", {dir / source, dir / copy});
    ASSERT_EQ(run.status, 0) << run.err;
    char got[16] = {};
    EXPECT_EQ(lgetxattr((dir / copy).c_str(), "user.tag", got, sizeof got),
              static_cast<ssize_t>(std::strlen(value))) << source;
    EXPECT_STREQ(got, value);
  }
}

TEST(Ditto, Failures) {
  TempDir dir;
  writeFile(dir / "src/a.txt", "a");
  writeFile(dir / "file", "f");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact text, or a prefix when it ends in "…"
  };
  const std::vector<Case> cases{
      {{}, 2, "usage: ditto SRC DST\n"},
      {{dir / "src"}, 2, "usage: ditto SRC DST\n"},
      {{dir / "src", dir / "b", dir / "c"}, 2, "usage: ditto SRC DST\n"},
      {{dir / "missing", dir / "out"}, 1, "ditto: …"},
      {{dir / "src", dir / "file"}, 1, "ditto: …"},
      {{dir / "src", dir / "src/inner"}, 1, "ditto: cannot copy …"},
      {{dir / "src", dir / "src"}, 1, "ditto: cannot copy …"},
  };
  for (const Case& c : cases) {
    ToolRun run = runTool("ditto", c.args);
    EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args);
    const std::string ellipsis = "…";
    if (c.err.size() >= ellipsis.size() &&
        c.err.compare(c.err.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      std::string prefix = c.err.substr(0, c.err.size() - ellipsis.size());
      EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
  EXPECT_EQ(readFile(dir / "file"), "f");
}

TEST(Ditto, UnreadableSourceFails) {
  TempDir dir;
  writeFile(dir / "src/secret", "s");
  chmod((dir / "src/secret").c_str(), 0);
  chmod(dir.path().c_str(), 0777);  // the copy is made by a user without privileges
  ToolRun run = runToolWithoutPrivileges("ditto", {dir / "src", dir / "copy"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(dir / "src/secret"), std::string::npos) << run.err;
}

// ---- Sparse files ------------------------------------------------------------------------------

// The data segments of a file, as SEEK_DATA and SEEK_HOLE find them.
std::vector<std::pair<off_t, off_t>> dataSegments(int fd) {
  std::vector<std::pair<off_t, off_t>> segments;
  for (off_t at = 0;;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    segments.emplace_back(data, hole);
    at = hole;
  }
  return segments;
}

// Whether two files of one size hold the same bytes, read only where either holds data:
// elsewhere both are holes, which read as zeros.
bool sameSparseContent(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<std::pair<off_t, off_t>> segments;
  if (same) {
    segments = dataSegments(fa);
    for (const auto& segment : dataSegments(fb)) segments.push_back(segment);
  }
  std::vector<char> x(1 << 20);
  std::vector<char> y(1 << 20);
  for (const auto& [from, to] : segments) {
    for (off_t at = from; same && at < to;) {
      std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - at, 1 << 20));
      ssize_t got = pread(fa, x.data(), want, at);
      same = got > 0 && pread(fb, y.data(), want, at) == got && std::equal(x.begin(), x.begin() + got, y.begin());
      at += got;
    }
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// A copy takes the room du counted for the file: what was a hole stays one, the size and every
// byte stay as they were. The gigabyte file would take a gigabyte if its holes were filled.
TEST(Ditto, KeepsHoles) {
  struct Case {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::string>> data;  // offset, bytes
  };
  constexpr off_t mebibyte = 1 << 20;
  const std::vector<Case> cases{
      {"gigabyte_ending_in_a_hole", 1024 * mebibyte,
       {{0, std::string(4096, 'h')}, {512 * mebibyte + 17, "middle"}, {1000 * mebibyte, std::string(70000, 'm')}}},
      {"ending_in_data", 64 * mebibyte, {{64 * mebibyte - 5, "tail!"}}},
      {"starting_with_a_hole", 32 * mebibyte, {{10 * mebibyte, "late"}}},
      {"nothing_but_a_hole", 256 * mebibyte, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string source = dir / "src/sparse.bin";
    writeFile(source, "");
    int fd = open(source.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    for (const auto& [offset, bytes] : c.data) {
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
    struct stat original {};
    ASSERT_EQ(stat(source.c_str(), &original), 0);
    ASSERT_LT(original.st_blocks * 512, 4 * mebibyte) << "the fixture is not sparse on this file system";

    ToolRun run = runTool("ditto", {dir / "src", dir / "copy"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string copy = dir / "copy/sparse.bin";
    struct stat copied {};
    ASSERT_EQ(stat(copy.c_str(), &copied), 0);
    EXPECT_EQ(copied.st_size, c.size);
    // Room for a block more per segment, however the file system lays them out.
    EXPECT_LE(copied.st_blocks, original.st_blocks + 8 * static_cast<blkcnt_t>(c.data.size() + 1));
    EXPECT_TRUE(sameSparseContent(source, copy));
  }
}

// ---- The tree changing under the walk --------------------------------------------------------------

struct ChildCopy {
  int status = -1;      // 0, 1 when it threw, or 128 + the signal that ended it
  std::string message;  // what it threw
};

// copyTree in a child with a time bound: SIGALRM ends it when it is still waiting after 10 s.
// `message` is a file for the child's message.
ChildCopy copyInChild(const std::string& source, const std::string& destination,
                      const ditto::BeforeOpening& beforeOpening, const std::string& message) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    try {
      ditto::copyTree(source, destination, beforeOpening);
      _exit(0);
    } catch (const std::exception& error) {
      writeFile(message, error.what());
      _exit(1);
    }
  }
  ChildCopy result;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (fs::exists(message)) result.message = readFile(message);
  return result;
}

// An entry the walk saw as a file or folder is something else when it is opened: the copy stops
// at once with a sentence naming it, never waiting on a FIFO, never reading another file or
// folder in its place.
TEST(Ditto, StopsWhereTheTreeChangedUnderIt) {
  struct Case {
    const char* name;
    const char* entry;  // below src/
    std::function<void(const TempDir& dir, const std::string& path)> change;
  };
  const std::vector<Case> cases{
      {"file_replaced_by_fifo", "a.txt",
       [](const TempDir&, const std::string& p) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
       }},
      {"file_replaced_by_another_file", "a.txt",
       [](const TempDir& d, const std::string& p) {
         writeFile(d / "other", "someone else's");
         ASSERT_EQ(rename((d / "other").c_str(), p.c_str()), 0);
       }},
      {"folder_replaced_by_link", "sub",
       [](const TempDir& d, const std::string& p) {
         writeFile(d / "outside/secret", "not in the tree");
         fs::remove_all(p);
         makeSymlink(d / "outside", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "src/a.txt", "a");
    writeFile(dir / "src/sub/b.txt", "b");
    const std::string changed = dir / "src/" + c.entry;
    bool done = false;
    const ditto::BeforeOpening change = [&](const std::string& source) {
      if (source != changed || done) return;
      done = true;
      c.change(dir, source);
    };
    ChildCopy copy = copyInChild(dir / "src", dir / "copy", change, dir / "message");
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.message,
              "无法打开“" + changed + "”：它不是应有的文件或文件夹，或在检查之后被换掉了。");
    EXPECT_FALSE(fs::exists(dir / "copy/sub/secret"));
  }
}

}  // namespace
}  // namespace corvane::test
