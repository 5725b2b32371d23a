#include "primitives/inventory.h"

#include <optional>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "platform/directory_walk.h"
#include "platform/file_system.h"
#include "primitives/digest.h"

namespace corvane {

Manifest inventory(const std::string& root, const InventoryProgress& progress) {
  using platform::FileKind;
  // The existence test follows a final link, so a dangling root describes an empty tree.
  if (!platform::exists(root)) return {};
  require(platform::kindOf(root) == FileKind::directory, "数据目录不是普通文件夹，已停止。");

  std::optional<platform::DirectoryWalk> walk;
  try {
    walk.emplace(root);
  } catch (const SystemError&) {
    throw RepairError("无法检查数据目录。");
  }

  const size_t prefixLength = walk->rootPrefix().size();
  Manifest manifest;
  FileDigester digester;
  int64_t entries = 0;
  int64_t bytes = 0;
  DigestProgress chunkDone;
  if (progress) {
    chunkDone = [&](int64_t chunk) {
      bytes += chunk;
      progress(entries, bytes);
    };
  }
  while (std::optional<std::string> path = walk->next()) {
    FileKind kind = platform::kindOf(*path);
    std::string key = path->substr(prefixLength);
    switch (kind) {
      case FileKind::symlink:
        manifest.emplace(std::move(key), "link:" + platform::readLink(*path));
        walk->skipDescendants();
        break;
      case FileKind::regular:
        manifest.emplace(std::move(key), digester.digest(*path, chunkDone));
        break;
      case FileKind::directory:
        manifest.emplace(std::move(key), "directory");
        break;
      case FileKind::other:
        throw RepairError("数据中存在特殊文件，已停止：" + key);
    }
    ++entries;
    if (progress) progress(entries, bytes);
  }
  // The walk stops at its first error; that error, not a partial manifest, is the answer.
  if (walk->error()) throw *walk->error();
  return manifest;
}

}  // namespace corvane
