// A parsed property list (XML or binary), owning its libplist tree.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace corvane::platform {

class PropertyList {
 public:
  // Parses `bytes`, binary or XML by their header. Throws SystemError (library "libplist",
  // operation "解析属性列表", `path`) when the parser gives no object.
  static PropertyList parse(const std::string& bytes, const std::string& path);

  // The longest property list file read: far above any real Info.plist (a few KiB), far below
  // what would strain memory.
  static constexpr std::size_t maxFileBytes = 1 << 20;

  // Reads and parses the property list file at `path`, which may be hostile: it is read only
  // when it is a regular file (platform::readSmallFile: no final link followed, no waiting for a
  // writer), and no further than maxFileBytes. Throws the read's SystemError,
  // SystemError::library("读取属性列表", path, "libplist", 0, …) for a longer file, and parse()'s.
  static PropertyList read(const std::string& path);

  PropertyList(PropertyList&&) noexcept;
  PropertyList& operator=(PropertyList&&) noexcept;
  ~PropertyList();

  bool isDictionary() const;
  // The member's value when it is text; nothing when absent, of another type, or holding a
  // NUL (which no name, version or identifier can).
  std::optional<std::string> text(const std::string& key) const;

 private:
  struct Node;
  explicit PropertyList(void* root);
  void* root_ = nullptr;
};

}  // namespace corvane::platform
