// Tree manifests: what a directory tree holds, by relative path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace corvane {

// Relative path -> "directory", "link:" + stored target, or the file's 64-digit digest.
// Two manifests are equal when they hold the same paths with the same texts.
using Manifest = std::map<std::string, std::string>;

// Called on the caller's thread as the walk goes: entries done so far and bytes hashed so far,
// neither ever smaller than in the call before; when the call succeeds, its last report counts
// every entry and every byte. Hashing on the caller's thread, it comes after every entry and
// after every chunk read from a file; with hashing threads, after every entry the walk settles
// itself (directories and links), and while the walk waits for the threads at least every
// 50 ms in which something was hashed. Nothing is reported once a failure is known.
using InventoryProgress = std::function<void(int64_t entries, int64_t bytes)>;

struct InventoryOptions {
  // The threads alone, as callers but tests give them.
  InventoryOptions(unsigned threads = 0) : threads(threads) {}

  // Threads that hash the tree's files, each file whole on one of them, while the caller's
  // thread walks: 0 for hashingThreads(), 1 for hashing on the caller's thread as it walks.
  unsigned threads;
  // Whether runs of small files are hashed side by side on the vector lanes: unset for where
  // the processor makes that faster (Sha256Lanes::worthwhile), set so that tests take either
  // path on any processor. The manifest does not depend on it.
  std::optional<bool> sideBySide;
  // For tests that change the tree at the worst moment: called with the full path of each
  // regular file after the walk looked at it and before it is opened for hashing, on the thread
  // that hashes it (several at once with hashing threads).
  std::function<void(const std::string& path)> beforeOpening;
  // Likewise, on the caller's thread: called with the root's path after it was found to exist
  // and before its attributes are read, and with the full path of each link after the walk saw
  // it as one and before its target is read.
  std::function<void(const std::string& path)> beforeReading;
};

// The number of hashing threads inventory uses by default: one per processor this process may
// run on (taskset and cgroups narrow it) but one, which the walking thread keeps busy; never
// fewer than 4, so that on a machine with few cores reads still overlap with hashing.
unsigned hashingThreads();

// The manifest of the tree below `root` (the root itself has no entry). A missing root gives
// the empty manifest. Links are never followed. Throws RepairError "数据目录不是普通文件夹，已停止。"
// when the root is not a directory, "无法检查数据目录。" when no walk can be made, and
// "数据中存在特殊文件，已停止：<relative path>" (the path as shownName gives it) for anything but
// directories, files and links; any platform failure (and the first walk error, after the walk
// stopped) as its SystemError. A file is hashed only if what is opened is the regular file the
// walk saw (same device and inode): a special file swapped in meanwhile is a special file, a
// link or another file the platform's RefusedFile, and neither is read. A root
// that exists but cannot be opened for walking counts as "no walk can be made". When several
// entries would fail, the failure is that of the first in the walk's order, whatever the
// number of threads; a walk error comes after every entry the walk reported. What `progress`
// throws passes through at once. Any thread; the hashing threads live only as long as the call.
// Memory: per hashing thread one 128 KiB chunk, or sixteen of 32 KiB where files are hashed side
// by side, and at most 16 pending runs of names (a run: at most 64 files side by side, else
// 16), plus the run the walk collects before it hands it over.
Manifest inventory(const std::string& root, const InventoryProgress& progress = {},
                   const InventoryOptions& options = {});

}  // namespace corvane
