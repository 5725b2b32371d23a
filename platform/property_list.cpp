#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "common/system_error.h"
#include "platform/file_system.h"

namespace corvane::platform {

namespace {

plist_t node(void* root) { return static_cast<plist_t>(root); }

plist_t member(void* root, const std::string& key) {
  if (!root || plist_get_node_type(node(root)) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(node(root), key.c_str());
}

}  // namespace

PropertyList PropertyList::parse(const std::string& bytes, const std::string& path) {
  plist_t root = nullptr;
  // The parser takes a 32-bit length and reports nothing but a missing root, so a too-long
  // or empty input is refused the same way as one it cannot read.
  if (!bytes.empty() && bytes.size() <= std::numeric_limits<uint32_t>::max()) {
    auto length = static_cast<uint32_t>(bytes.size());
    if (plist_is_binary(bytes.data(), length)) {
      plist_from_bin(bytes.data(), length, &root);
    } else {
      plist_from_xml(bytes.data(), length, &root);
    }
  }
  if (!root) {
    throw SystemError::library("解析属性列表", path, "libplist", 0, "文件内容不是有效的属性列表");
  }
  return PropertyList(root);
}

PropertyList PropertyList::read(const std::string& path) {
  std::optional<std::string> bytes = readSmallFile(path, maxFileBytes);
  if (!bytes) {
    throw SystemError::library("读取属性列表", path, "libplist", 0, "文件大于 1 MiB，不是有效的属性列表");
  }
  return parse(*bytes, path);
}

PropertyList::PropertyList(void* root) : root_(root) {}

PropertyList::PropertyList(PropertyList&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
  if (this != &other) {
    if (root_) plist_free(node(root_));
    root_ = std::exchange(other.root_, nullptr);
  }
  return *this;
}

PropertyList::~PropertyList() {
  if (root_) plist_free(node(root_));
}

bool PropertyList::isDictionary() const {
  return root_ && plist_get_node_type(node(root_)) == PLIST_DICT;
}

std::optional<std::string> PropertyList::text(const std::string& key) const {
  plist_t value = member(root_, key);
  if (!value || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  // Read with its length: libplist's copying getter aborts on a string with a NUL inside.
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (!text) return std::nullopt;
  std::string result(text, length);
  if (result.find('\0') != std::string::npos) return std::nullopt;
  return result;
}

}  // namespace corvane::platform
