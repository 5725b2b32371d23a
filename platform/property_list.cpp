#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/system_error.h"
#include "platform/file_system.h"

namespace corvane::platform {

namespace {

plist_t node(void* root) { return static_cast<plist_t>(root); }

// Null counts as no dictionary, so lookups on a moved-from list, whose root is null, stop here.
bool isDictionaryNode(void* value) { return value && plist_get_node_type(node(value)) == PLIST_DICT; }

}  // namespace

bool PropertyList::Value::isDictionary() const { return isDictionaryNode(node_); }

std::optional<PropertyList::Value> PropertyList::Value::member(const std::string& key) const {
  if (!isDictionary()) return std::nullopt;
  // The key goes in as a C string: one holding a NUL is looked up only as far as that NUL.
  plist_t found = plist_dict_get_item(node(node_), key.c_str());
  if (!found) return std::nullopt;
  return Value(found);
}

std::vector<std::pair<std::string, PropertyList::Value>> PropertyList::Value::members() const {
  std::vector<std::pair<std::string, Value>> result;
  if (!isDictionary()) return result;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node(node_), &it);
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(node(node_), it, &key, &item);
    // A null item marks the end of the dictionary. The key is a copy made for the caller, so each
    // pass frees it.
    if (!item) {
      std::free(key);
      break;
    }
    result.emplace_back(key ? key : "", Value(item));
    std::free(key);
  }
  std::free(it);
  return result;
}

std::optional<std::string> PropertyList::Value::text() const {
  if (!node_ || plist_get_node_type(node(node_)) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node(node_), &length);
  if (!text) return std::nullopt;
  // Built from the reported length, so that a NUL inside survives to be found by the next test
  // instead of silently cutting the text short.
  std::string result(text, length);
  if (result.find('\0') != std::string::npos) return std::nullopt;
  return result;
}

std::optional<std::string> PropertyList::Value::data() const {
  if (!node_ || plist_get_node_type(node(node_)) != PLIST_DATA) return std::nullopt;
  uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(node(node_), &length);
  // A std::string must not be built from a null pointer, so null bytes become an empty string.
  return std::string(bytes ? bytes : "", bytes ? length : 0);
}

PropertyList PropertyList::parse(const std::string& bytes, const std::string& path) {
  return parse(bytes, path, true);
}

PropertyList PropertyList::parseXml(const std::string& bytes, const std::string& path) {
  return parse(bytes, path, false);
}

PropertyList PropertyList::parse(const std::string& bytes, const std::string& path, bool binaryToo) {
  plist_t root = nullptr;
  // The parser takes a 32-bit length and reports nothing but a missing root, so a too-long
  // or empty input is refused the same way as one it cannot read.
  if (!bytes.empty() && bytes.size() <= std::numeric_limits<uint32_t>::max()) {
    auto length = static_cast<uint32_t>(bytes.size());
    if (plist_is_binary(bytes.data(), length)) {
      // When binary is not accepted, root stays null and the input meets the same throw as
      // unreadable bytes.
      if (binaryToo) plist_from_bin(bytes.data(), length, &root);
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

// The source's root becomes null, so its destructor does not free the tree taken over here.
PropertyList::PropertyList(PropertyList&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
  // Without this test, moving a list onto itself would free its tree and keep the dangling
  // pointer.
  if (this != &other) {
    if (root_) plist_free(node(root_));
    root_ = std::exchange(other.root_, nullptr);
  }
  return *this;
}

PropertyList::~PropertyList() {
  if (root_) plist_free(node(root_));
}

bool PropertyList::isDictionary() const { return isDictionaryNode(root_); }

std::optional<std::string> PropertyList::text(const std::string& key) const {
  std::optional<Value> value = root().member(key);
  return value ? value->text() : std::nullopt;
}

PropertyListWriter::Dictionary PropertyListWriter::Dictionary::dictionary(const std::string& key) {
  plist_t item = plist_new_dict();
  plist_dict_set_item(node(node_), key.c_str(), item);
  return Dictionary(item);
}

void PropertyListWriter::Dictionary::text(const std::string& key, const std::string& value) {
  plist_dict_set_item(node(node_), key.c_str(), plist_new_string(value.c_str()));
}

void PropertyListWriter::Dictionary::data(const std::string& key, const std::string& bytes) {
  plist_dict_set_item(node(node_), key.c_str(), plist_new_data(bytes.data(), bytes.size()));
}

PropertyListWriter::PropertyListWriter() : root_(plist_new_dict()) {}

PropertyListWriter::~PropertyListWriter() { plist_free(node(root_)); }

std::string PropertyListWriter::xml(const std::string& path) const {
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(node(root_), &text, &length);
  if (!text) throw SystemError::library("写入", path, "libplist", 0, "无法生成属性列表");
  std::string bytes(text, length);
  plist_to_xml_free(text);
  return bytes;
}

}  // namespace corvane::platform
