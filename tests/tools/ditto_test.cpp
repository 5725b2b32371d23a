// ditto: a tree with links, modes, times, extended attributes and owners, copied by the real tool.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/platform/hostile_files.h"
#include "tests/support/temp_tree.h"
#include "tests/tools/tool_run.h"
#include "tools/ditto/copy_tree.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

// What treeSnapshot leaves out, and what it says again: every object's kind and mode, owner,
// both times to the nanosecond (links and directories too), extended attributes, link target
// and device number; a regular file's size and the blocks it takes, which tell whether holes
// stayed holes; and which files share an inode. Read without reading any file's contents, so
// that it can be taken before a reading moves access times.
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
    line << relative << " kind=" << (st.st_mode & S_IFMT) << " mode=" << std::oct << (st.st_mode & 07777)
         << std::dec << " owner=" << st.st_uid << ":" << st.st_gid << " atime=" << st.st_atim.tv_sec << "."
         << st.st_atim.tv_nsec << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) line << " size=" << st.st_size << " blocks=" << st.st_blocks;
    if (S_ISLNK(st.st_mode)) line << " link=" << fs::read_symlink(path).string();
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) line << " device=" << st.st_rdev;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) inodes.emplace_back(st.st_ino, relative);
    std::string names(std::max<ssize_t>(llistxattr(path.c_str(), nullptr, 0), 0), '\0');
    ssize_t size = llistxattr(path.c_str(), names.data(), names.size());
    std::vector<std::string> attributes;
    for (ssize_t at = 0; at < size;) {
      std::string name(names.data() + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      std::string value(std::max<ssize_t>(lgetxattr(path.c_str(), name.c_str(), nullptr, 0), 0), '\0');
      ssize_t length = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      attributes.push_back(name + "=" + value.substr(0, length > 0 ? length : 0));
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

// Whether the file system under `dir` takes user extended attributes.
bool userAttributesWork(const std::string& dir) {
  const std::string probe = dir + "/.xattr-probe";
  writeFile(probe, "");
  bool works = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return works;
}

// Gives every object below `root`, and `root`, its own times to the nanosecond, taken from its
// path, so that two trees built alike get the same times. The access times lie in the future,
// which reading a file, a folder or a link never moves on a relatime or noatime mount (the
// default): the snapshots and the copies read the trees without changing what they compare.
void stampTimes(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> objects{{root, "."}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    objects.emplace_back(it->path().string(), it->path().lexically_relative(root).string());
  }
  for (const auto& [path, relative] : objects) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : relative) h = (h ^ c) * 1099511628211ull;
    const timespec times[2] = {{4102444800 + static_cast<long>(h % 1000000), static_cast<long>(h % 1000000000)},
                               {1300000000 + static_cast<long>(h % 200000000), static_cast<long>(h / 7 % 1000000000)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

// A data directory as the repair meets it: nested folders, hidden files, Unicode names,
// links of every sort, odd modes, a FIFO, a hard link, and times set to the nanosecond.
void makeTree(const std::string& src, bool withAttributes) {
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
  stampTimes(src);
  chmod((src + "/locked").c_str(), 0555);
}

TEST(Ditto, CopiesTreeWithMetadata) {
  TempDir dir;
  const bool attributes = userAttributesWork(dir.path());
  const std::string src = dir / "src";
  makeTree(src, attributes);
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
                      const ditto::CopyOptions& options, const std::string& message) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    try {
      ditto::copyTree(source, destination, options);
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
// folder in its place; on one thread, where the walk opens each file, and on several.
TEST(Ditto, StopsWhereTheTreeChangedUnderIt) {
  struct Case {
    const char* name;
    const char* entry;  // below src/
    std::function<void(const TempDir& dir, const std::string& path)> change;
    const char* cause;  // as the refusal words it
  };
  const std::vector<Case> cases{
      {"file_replaced_by_fifo", "a.txt",
       [](const TempDir&, const std::string& p) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
       },
       "这不是普通文件"},
      {"file_replaced_by_another_file", "a.txt",
       [](const TempDir& d, const std::string& p) {
         writeFile(d / "other", "someone else's");
         ASSERT_EQ(rename((d / "other").c_str(), p.c_str()), 0);
       },
       "文件在检查之后被替换"},
      {"folder_replaced_by_link", "sub",
       [](const TempDir& d, const std::string& p) {
         writeFile(d / "outside/secret", "not in the tree");
         fs::remove_all(p);
         makeSymlink(d / "outside", p);
       },
       "这是一个符号链接"},
  };
  for (unsigned threads : {1u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
      TempDir dir;
      writeFile(dir / "src/a.txt", "a");
      writeFile(dir / "src/sub/b.txt", "b");
      const std::string changed = dir / "src/" + c.entry;
      std::atomic<bool> done = false;
      const ditto::BeforeOpening change = [&](const std::string& source) {
        if (source != changed || done.exchange(true)) return;
        c.change(dir, source);
      };
      ChildCopy copy = copyInChild(dir / "src", dir / "copy", {.threads = threads, .beforeOpening = change},
                                   dir / "message");
      EXPECT_EQ(copy.status, 1);
      EXPECT_EQ(copy.message, "无法读取“" + changed + "”：" + c.cause + "。");
      EXPECT_FALSE(fs::exists(dir / "copy/sub/secret"));
    }
  }
}

// ---- Several threads against one ----------------------------------------------------------------

// Writes `bytes` to a new file at `path` with `mode`, its folders made as needed.
void writeFileWithMode(const std::string& path, const std::string& bytes, mode_t mode) {
  writeFile(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void makeHardLink(const std::string& existing, const std::string& name) {
  fs::create_directories(fs::path(name).parent_path());
  ASSERT_EQ(link(existing.c_str(), name.c_str()), 0) << name;
}

void setAttribute(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path;
}

// A sparse file of `size` bytes holding `data` (offset, bytes) and holes elsewhere.
void writeSparseFile(const std::string& path, off_t size, const std::vector<std::pair<off_t, std::string>>& data) {
  writeFile(path, "");
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (const auto& [offset, bytes] : data) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
}

// Two thousand files of up to 6 KB in 40 folders, in ten modes, some with attributes, some with a
// second name elsewhere, some with a link beside them.
void makeManySmallFiles(const std::string& src, bool withAttributes) {
  const mode_t modes[] = {0644, 0600, 0755, 0444, 0400, 04755, 02755, 01644, 0640, 0500};
  for (int i = 0; i < 2000; ++i) {
    const std::string folder = src + "/folder-" + std::to_string(i % 40);
    const std::string file = folder + "/file-" + std::to_string(i) + ".bin";
    writeFileWithMode(file, std::string(static_cast<std::size_t>(i * 37 % 6000), static_cast<char>('a' + i % 26)),
                      modes[i % 10]);
    if (withAttributes && i % 5 == 0) setAttribute(file, "user.index", std::to_string(i));
    if (i % 50 == 0) makeHardLink(file, src + "/names/again-" + std::to_string(i));
    if (i % 40 == 0) makeSymlink("file-" + std::to_string(i) + ".bin", folder + "/link-" + std::to_string(i));
  }
  if (withAttributes) setAttribute(src + "/folder-10/file-10.bin", "user.large", std::string(3000, 'L'));
  if (runningAsRoot()) {
    for (int i = 0; i < 2000; i += 7) {
      ASSERT_EQ(lchown((src + "/folder-" + std::to_string(i % 40) + "/file-" + std::to_string(i) + ".bin").c_str(),
                       1000 + i, 2000 + i),
                0);
    }
  }
  stampTimes(src);
}

// A hundred folders, one inside the next, each with a file; every tenth folder read-only; the
// file of level 90 also named at the top, the file of level 3 also named at level 95.
void makeDeepNesting(const std::string& src, bool withAttributes) {
  std::string folder = src;
  std::vector<std::string> levels;
  for (int level = 1; level <= 100; ++level) {
    folder += "/level-" + std::to_string(level);
    levels.push_back(folder);
    writeFile(folder + "/file.txt", "level " + std::to_string(level));
  }
  makeDirs(folder + "/empty-at-the-bottom");
  makeHardLink(levels[89] + "/file.txt", src + "/top-name");
  makeHardLink(levels[2] + "/file.txt", levels[94] + "/deep-name");
  if (withAttributes) setAttribute(levels[49], "user.depth", "50");
  stampTimes(src);
  for (int level = 10; level <= 100; level += 10) ASSERT_EQ(chmod(levels[level - 1].c_str(), 0555), 0);
}

// Files with holes at the start, in the middle and at the end, one all hole, one without any (of
// several chunks of the copy), and an empty one.
void makeSparseAndLarge(const std::string& src, bool withAttributes) {
  constexpr off_t mib = 1 << 20;
  writeSparseFile(src + "/holes.bin", 16 * mib,
                  {{0, std::string(4096, 'h')}, {7 * mib + 17, "middle"}, {12 * mib, std::string(70000, 'm')}});
  writeSparseFile(src + "/starts-with-a-hole.bin", 4 * mib, {{4 * mib - 5, "tail!"}});
  writeSparseFile(src + "/all-hole.bin", 8 * mib, {});
  std::string dense(3 * mib + 4097, '\0');
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<char>(i * 131 % 251);
  writeFile(src + "/dense.bin", dense);
  writeFile(src + "/empty.bin", "");
  if (withAttributes) setAttribute(src + "/holes.bin", "user.kind", "sparse");
  stampTimes(src);
}

// Folders with nothing in them, in odd modes, and what is neither file, folder nor link: a FIFO,
// a socket and, as root (who alone may make one), a device.
void makeEmptyFoldersAndSpecials(const std::string& src, bool withAttributes) {
  const std::pair<const char*, mode_t> folders[] = {
      {"empty/read-only", 0555}, {"empty/owner-only", 0500}, {"empty/sticky", 01777},
      {"empty/set-group", 02750}, {"empty/nested/deeper/deepest", 0700}};
  for (const auto& [name, mode] : folders) makeDirs(src + "/" + name);
  makeDirs(src + "/specials");
  ASSERT_EQ(mkfifo((src + "/specials/pipe").c_str(), 0620), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = src + "/specials/socket";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(sock);
  if (runningAsRoot()) {
    ASSERT_EQ(mknod((src + "/specials/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  makeSymlink("../empty/nested", src + "/specials/to-nested");
  if (withAttributes) setAttribute(src + "/empty/nested", "user.note", "kept");
  stampTimes(src);
  for (const auto& [name, mode] : folders) ASSERT_EQ(chmod((src + "/" + name).c_str(), mode), 0);
}

// The regular files below `root` whose namesakes below `copy` hold other bytes, or none.
std::vector<std::string> filesWithOtherContents(const std::string& root, const std::string& copy) {
  std::vector<std::string> differing;
  std::vector<char> a(1 << 20);
  std::vector<char> b(1 << 20);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string relative = it->path().lexically_relative(root).string();
    int original = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    int copied = open((copy + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool same = original >= 0 && copied >= 0;
    for (ssize_t got = 1; same && got > 0;) {
      got = read(original, a.data(), a.size());
      same = got >= 0 && read(copied, b.data(), b.size()) == got && std::memcmp(a.data(), b.data(), got) == 0;
    }
    if (original >= 0) close(original);
    if (copied >= 0) close(copied);
    if (!same) differing.push_back(relative);
  }
  return differing;
}

// Copies on several threads are the copy one thread makes: the same objects, contents, modes,
// owners, times, attributes, links, hard links and holes, which are those of the tree.
// A folder of the source swapped, again and again while the copy walks, with a link to a
// folder outside it that holds files of the same names: the copy may fail, or hold a link where
// the folder was, but never holds a byte of the outside files.
TEST(Ditto, AFolderSwappedForALinkMidWalkNeverLetsOutsideFilesIn) {
  constexpr int races = 30;
  constexpr int files = 400;
  for (unsigned threads : {1u, 4u}) {
    int leaked = 0;
    for (int race = 0; race < races; ++race) {
      TempDir dir;
      for (int i = 0; i < files; ++i) {
        writeFile(dir / ("src/sub/f" + std::to_string(i)), "inside");
        writeFile(dir / ("outside/f" + std::to_string(i)), "outside");
      }
      makeSymlink(dir / "outside", dir / "hold");
      const std::string sub = dir / "src/sub";
      const std::string hold = dir / "hold";
      std::atomic<bool> stop = false;
      // Exchanges src/sub (the folder or the link) with what `hold` holds (the other), atomically.
      std::thread swapper([&] {
        while (!stop.load()) {
          ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, hold.c_str(), RENAME_EXCHANGE);
          std::this_thread::yield();
        }
      });
      try {
        ditto::copyTree(dir / "src", dir / "copy", {.threads = threads});
      } catch (const std::exception&) {
        // A copy stopped by the change is fine; what it wrote is checked below.
      }
      stop = true;
      swapper.join();
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir / "copy", ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (it->is_regular_file() && !it->is_symlink() && readFile(it->path()) == "outside") {
          ++leaked;
          break;
        }
      }
    }
    EXPECT_EQ(leaked, 0) << "copies holding outside files on " << threads << " threads, of " << races;
  }
}

TEST(Ditto, SeveralThreadsMakeTheCopyOneThreadMakes) {
  struct Case {
    const char* name;
    void (*build)(const std::string& src, bool withAttributes);
  };
  const std::vector<Case> cases{
      {"links_modes_attributes_and_a_fifo", makeTree},
      {"many_small_files", makeManySmallFiles},
      {"deep_nesting", makeDeepNesting},
      {"sparse_and_large_files", makeSparseAndLarge},
      {"empty_folders_and_specials", makeEmptyFoldersAndSpecials},
  };
  TempDir probe;
  const bool attributes = userAttributesWork(probe.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string src = dir / "src";
    c.build(src, attributes);
    const std::string metadata = metadataSnapshot(src);
    std::string oneThread;  // the metadata of the copy on one thread
    for (unsigned threads : {1u, 8u, 0u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const std::string copy = dir / ("copy-" + std::to_string(threads));
      ditto::copyTree(src, copy, {.threads = threads});
      const std::string copied = metadataSnapshot(copy);
      if (threads == 1) oneThread = copied;
      EXPECT_EQ(copied, oneThread);
      EXPECT_EQ(copied, metadata);
      EXPECT_EQ(filesWithOtherContents(src, copy), std::vector<std::string>{});
    }
    EXPECT_EQ(metadataSnapshot(src), metadata) << "the tree changed";
  }
}

// The first object in the walk's order (readdir's, each folder's contents right after it) that is
// among `unreadable`.
std::string firstInWalkOrder(const std::string& root, const std::vector<std::string>& unreadable) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (std::find(unreadable.begin(), unreadable.end(), it->path().string()) != unreadable.end()) {
      return it->path().string();
    }
  }
  return "";
}

// Of several objects the copy cannot open, the one reported is the one the copy on one thread
// meets first, whatever the threads, even when that one's thread is the last to get there.
// As a user without privileges: root opens anything.
TEST(Ditto, SeveralThreadsReportTheFailureOneThreadMeetsFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> files;    // made with mode 000, below src/
    std::vector<std::string> folders;  // made with mode 000, each with a file in it
  };
  std::vector<std::string> scattered;
  for (int i = 3; i < 600; i += 41) scattered.push_back("f" + std::to_string(i % 12) + "/file-" + std::to_string(i));
  const std::vector<Case> cases{
      {"unreadable_files", scattered, {}},
      {"unreadable_files_and_folders", scattered, {"f2/closed", "f7/closed", "f9/inner/closed"}},
      {"one_unreadable_folder", {}, {"f5/closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the copies are made by a user without privileges
    const std::string src = dir / "src";
    for (int i = 0; i < 600; ++i) {
      writeFile(src + "/f" + std::to_string(i % 12) + "/file-" + std::to_string(i), std::string(i * 101 % 9000, 'x'));
    }
    std::vector<std::string> unreadable;
    for (const std::string& file : c.files) unreadable.push_back(src + "/" + file);
    for (const std::string& folder : c.folders) {
      writeFile(src + "/" + folder + "/inside", "i");
      unreadable.push_back(src + "/" + folder);
    }
    const std::string first = firstInWalkOrder(src, unreadable);
    for (const std::string& path : unreadable) ASSERT_EQ(chmod(path.c_str(), 0), 0);

    const std::string expected = "无法打开“" + first + "”：没有访问权限。";
    struct Run {
      unsigned threads;
      bool firstIsLate;  // the first one is held back until the others had their chance to fail
    };
    for (const Run& run : {Run{1, false}, Run{8, false}, Run{8, true}, Run{0, true}}) {
      SCOPED_TRACE("threads " + std::to_string(run.threads) + (run.firstIsLate ? ", the first late" : ""));
      const std::string copy = dir / ("copy-" + std::to_string(run.threads) + (run.firstIsLate ? "-late" : ""));
      ditto::CopyOptions options{.threads = run.threads};
      if (run.firstIsLate) {
        options.beforeOpening = [&](const std::string& source) {
          if (source == first) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
      }
      const std::string outcome = withinSeconds(60, [&] {
        return withoutPrivileges([&]() -> std::string {
          try {
            ditto::copyTree(src, copy, options);
            return "copied";
          } catch (const std::exception& error) {
            return error.what();
          }
        });
      });
      EXPECT_EQ(outcome, expected);
    }
  }
}

}  // namespace
}  // namespace corvane::test
