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

  PropertyList(PropertyList&&) noexcept;
  PropertyList& operator=(PropertyList&&) noexcept;
  ~PropertyList();

  bool isDictionary() const;
  // Number of members of a dictionary (0 for anything else).
  std::size_t size() const;
  bool has(const std::string& key) const;
  // The member's value when it is text; nothing when absent, of another type, or holding a
  // NUL (which no name, version or identifier can).
  std::optional<std::string> text(const std::string& key) const;

 private:
  struct Node;
  explicit PropertyList(void* root);
  void* root_ = nullptr;
};

}  // namespace corvane::platform
