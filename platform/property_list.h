// Property lists: a parsed one (XML or binary), owning its libplist tree, and one built to be
// written as XML. The only user of libplist.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::platform {

class PropertyList {
 public:
  // One object inside a list, valid while the list lives. What it reads is read with its
  // length: libplist's copying getters abort on text with a NUL inside.
  class Value {
   public:
    bool isDictionary() const;
    // A dictionary's member; nothing when absent, or when this is not a dictionary.
    std::optional<Value> member(const std::string& key) const;
    // A dictionary's members in their order in the list, each with its key (as libplist copies
    // it: up to a NUL); none when this is not a dictionary.
    std::vector<std::pair<std::string, Value>> members() const;
    // Text; nothing when of another type, or holding a NUL (which no name, version, identifier
    // or link text can).
    std::optional<std::string> text() const;
    // The bytes of a data object; nothing when of another type.
    std::optional<std::string> data() const;

   private:
    friend class PropertyList;
    explicit Value(void* node) : node_(node) {}
    void* node_;
  };

  // Parses `bytes`, binary or XML by their header. Throws SystemError (library "libplist",
  // operation "解析属性列表", `path`) when the parser gives no object.
  static PropertyList parse(const std::string& bytes, const std::string& path);
  // parse() for the XML form alone: binary bytes are refused as unparseable.
  static PropertyList parseXml(const std::string& bytes, const std::string& path);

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

  Value root() const { return Value(root_); }

  bool isDictionary() const;
  // The member's value when it is text; nothing when absent, of another type, or holding a
  // NUL (which no name, version or identifier can).
  std::optional<std::string> text(const std::string& key) const;

 private:
  struct Node;
  static PropertyList parse(const std::string& bytes, const std::string& path, bool binaryToo);
  explicit PropertyList(void* root);
  void* root_ = nullptr;
};

// A property list built to be written: dictionaries whose members are dictionaries, text or
// data, written as XML with the members of each dictionary in the order they were set. One
// thread at a time.
class PropertyListWriter {
 public:
  // A dictionary of the list (the root is one), valid while the writer lives. Setting a key
  // again replaces its member.
  class Dictionary {
   public:
    // A new, empty dictionary under `key`.
    Dictionary dictionary(const std::string& key);
    // Text up to its first NUL, as libplist stores it.
    void text(const std::string& key, const std::string& value);
    void data(const std::string& key, const std::string& bytes);

   private:
    friend class PropertyListWriter;
    explicit Dictionary(void* node) : node_(node) {}
    void* node_;
  };

  PropertyListWriter();
  ~PropertyListWriter();
  PropertyListWriter(const PropertyListWriter&) = delete;
  PropertyListWriter& operator=(const PropertyListWriter&) = delete;

  Dictionary root() { return Dictionary(root_); }
  // The list as XML. Throws SystemError::library("写入", path, "libplist", 0, …) when libplist
  // gives no text; `path` names where it was to be written.
  std::string xml(const std::string& path) const;

 private:
  void* root_;
};

}  // namespace corvane::platform
