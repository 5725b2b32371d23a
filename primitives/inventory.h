// Tree manifests: what a directory tree holds, by relative path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace corvane {

// Relative path -> "directory", "link:" + stored target, or the file's 64-digit digest.
// Two manifests are equal when they hold the same paths with the same texts.
using Manifest = std::map<std::string, std::string>;

// Called on the caller's thread as the walk goes, after every entry and after every 1 MiB chunk
// of a file: entries done so far and bytes hashed so far.
using InventoryProgress = std::function<void(int64_t entries, int64_t bytes)>;

// The manifest of the tree below `root` (the root itself has no entry). A missing root gives
// the empty manifest. Links are never followed. Throws RepairError "数据目录不是普通文件夹，已停止。"
// when the root is not a directory, "无法检查数据目录。" when no walk can be made, and
// "数据中存在特殊文件，已停止：<relative path>" for anything but directories, files and links; any
// platform failure (and the first walk error, after the walk stopped) as its SystemError. A root
// that exists but cannot be opened for walking counts as "no walk can be made". Any thread.
Manifest inventory(const std::string& root, const InventoryProgress& progress = {});

}  // namespace corvane
