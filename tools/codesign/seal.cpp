#include "tools/codesign/seal.h"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/system_error.h"
#include "primitives/digest.h"

namespace fs = std::filesystem;

namespace corvane::seal {

SealError::SealError(std::string bundle, std::string reason)
    : bundle_(std::move(bundle)), reason_(std::move(reason)), line_(bundle_ + ": " + reason_) {}

namespace {

const char* const kNotSigned = "code object is not signed at all";
const char* const kRootContents = "unsealed contents present in the bundle root";
const char* const kLinkDestination = "invalid destination for symbolic link in bundle";
const char* const kResource = "a sealed resource is missing or invalid";
const char* const kNested = "nested code is modified or invalid";

const char* const kSealDirectory = "_CodeSignature";
const char* const kSealFile = "CodeResources";

// Beyond this many links met while resolving one, the link counts as leaving the bundle (a
// loop, or a chain no file system would follow).
constexpr int kMaxLinkExpansions = 40;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistOwner = std::unique_ptr<void, PlistFree>;

// The object's own kind (no link followed); not_found when nothing is there.
fs::file_type kindAt(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
  if (ec) throw SystemError("读取属性", path.string(), ec.value());
  return status.type();
}

std::vector<std::string> sortedNames(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw SystemError("读取文件夹", directory.string(), ec.value());
  std::sort(names.begin(), names.end());
  return names;
}

std::string linkText(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) throw SystemError("读取链接", path.string(), ec.value());
  return target.native();
}

fs::path contentRoot(const fs::path& bundle) {
  fs::path contents = bundle / "Contents";
  return kindAt(contents) == fs::file_type::directory ? contents : bundle;
}

fs::path sealPath(const fs::path& bundle) {
  return contentRoot(bundle) / kSealDirectory / kSealFile;
}

// The seal counts only inside the bundle: its directory reached through a link does not.
bool hasSeal(const fs::path& bundle) {
  return kindAt(contentRoot(bundle) / kSealDirectory) == fs::file_type::directory &&
         kindAt(sealPath(bundle)) == fs::file_type::regular;
}

bool isNestedCodeName(const std::string& name) {
  for (const char* suffix : {".app", ".framework", ".appex", ".bundle", ".xpc"}) {
    std::size_t length = std::strlen(suffix);
    if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
      return true;
    }
  }
  return false;
}

int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::string rawDigest(const fs::path& path) {
  std::string hex = digest(path.string());
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return raw;
}

std::string nestedSealDigest(const fs::path& nested) {
  return hasSeal(nested) ? rawDigest(sealPath(nested)) : std::string();
}

// Every object below `root` (the seal's own directory left out), nested code not descended.
// Without `withDigests` the table holds kinds only, which is enough to plan and check.
void scan(const fs::path& root, const std::string& prefix, bool withDigests, Table& table) {
  for (const std::string& name : sortedNames(prefix.empty() ? root : root / prefix)) {
    if (prefix.empty() && name == kSealDirectory) continue;
    std::string relative = prefix + name;
    fs::path path = root / relative;
    switch (kindAt(path)) {
      case fs::file_type::symlink:
        table[relative] = {Kind::link, linkText(path)};
        break;
      case fs::file_type::regular:
        table[relative] = {Kind::file, withDigests ? rawDigest(path) : std::string()};
        break;
      case fs::file_type::directory:
        if (isNestedCodeName(name)) {
          table[relative] = {Kind::nested, withDigests ? nestedSealDigest(path) : std::string()};
        } else {
          scan(root, relative + "/", withDigests, table);
        }
        break;
      case fs::file_type::not_found:
        // Gone between listing and looking: it is simply not part of the tree.
        break;
      default:
        table[relative] = {Kind::other, std::string()};
        break;
    }
  }
}

Table scan(const fs::path& root, bool withDigests) {
  Table table;
  scan(root, std::string(), withDigests, table);
  return table;
}

// ---- Writing -------------------------------------------------------------------------------

std::string sealBytes(const Table& table, const fs::path& path) {
  PlistOwner root(plist_new_dict());
  plist_t files = plist_new_dict();
  plist_dict_set_item(root.get(), "files2", files);
  for (const auto& [relative, entry] : table) {
    plist_t item = plist_new_dict();
    switch (entry.kind) {
      case Kind::file:
        plist_dict_set_item(item, "hash2", plist_new_data(entry.value.data(), entry.value.size()));
        break;
      case Kind::link:
        plist_dict_set_item(item, "symlink", plist_new_string(entry.value.c_str()));
        break;
      case Kind::nested:
        plist_dict_set_item(item, "cdhash", plist_new_data(entry.value.data(), entry.value.size()));
        break;
      case Kind::other:
        break;
    }
    plist_dict_set_item(files, relative.c_str(), item);
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (!xml) throw SystemError::library("写入", path.string(), "libplist", 0, "无法生成属性列表");
  std::string bytes(xml, length);
  plist_to_xml_free(xml);
  return bytes;
}

void writeSeal(const fs::path& root, const std::string& bytes) {
  fs::path directory = root / kSealDirectory;
  std::error_code ec;
  if (kindAt(directory) == fs::file_type::not_found) {
    fs::create_directory(directory, ec);
    if (ec) throw SystemError("创建文件夹", directory.string(), ec.value());
  }
  // Fixed modes, so that the seal's directory and file look the same whatever the umask.
  fs::permissions(directory, fs::perms(0755), ec);
  if (ec) throw SystemError("设置权限", directory.string(), ec.value());

  fs::path target = directory / kSealFile;
  fs::path temp = directory / (std::string(kSealFile) + ".new");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      int errnum = errno;
      throw SystemError("写入", temp.string(), errnum ? errnum : EIO);
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw SystemError("写入", temp.string(), EIO);
  }
  fs::permissions(temp, fs::perms(0644), ec);
  if (ec) throw SystemError("设置权限", temp.string(), ec.value());
  // The rename makes the new seal appear whole or not at all.
  fs::rename(temp, target, ec);
  if (ec) throw SystemError("写入", target.string(), ec.value());
}

// Nested bundles directly below `directory`, not those inside them.
void findNested(const fs::path& directory, bool atRoot, std::vector<fs::path>& found) {
  for (const std::string& name : sortedNames(directory)) {
    if (atRoot && name == kSealDirectory) continue;
    fs::path path = directory / name;
    if (kindAt(path) != fs::file_type::directory) continue;
    if (isNestedCodeName(name)) {
      found.push_back(path);
    } else {
      findNested(path, false, found);
    }
  }
}

// The bundles to seal, each after every bundle nested in it.
void plan(const fs::path& bundle, bool deep, std::vector<fs::path>& order) {
  if (deep) {
    std::vector<fs::path> nested;
    findNested(contentRoot(bundle), true, nested);
    for (const fs::path& inner : nested) plan(inner, deep, order);
  }
  order.push_back(bundle);
}

void checkSealable(const fs::path& bundle, const SignOptions& options) {
  if (!options.force && hasSeal(bundle)) throw SealError(bundle.string(), "is already signed");
  fs::path root = contentRoot(bundle);
  // The seal is written into this directory: through a link it would land outside the bundle.
  fs::file_type sealDirectory = kindAt(root / kSealDirectory);
  if (sealDirectory != fs::file_type::not_found && sealDirectory != fs::file_type::directory) {
    throw SealError(bundle.string(), "unsupported file type: " + (root / kSealDirectory).string());
  }
  for (const auto& [relative, entry] : scan(root, false)) {
    if (entry.kind == Kind::other) {
      throw SealError(bundle.string(), "unsupported file type: " + (root / relative).string());
    }
    // Under deep the nested bundle is in the plan and gets its seal before this one.
    if (entry.kind == Kind::nested && !options.deep && !hasSeal(root / relative)) {
      throw SealError(bundle.string(),
                      std::string(kNotSigned) + " In subcomponent: " + (root / relative).string());
    }
  }
}

void signOne(const fs::path& bundle) {
  fs::path root = contentRoot(bundle);
  Table table = scan(root, true);
  for (const auto& [relative, entry] : table) {
    if (entry.kind == Kind::other) {
      throw SealError(bundle.string(), "unsupported file type: " + (root / relative).string());
    }
    if (entry.kind == Kind::nested && entry.value.empty()) {
      throw SealError(bundle.string(),
                      std::string(kNotSigned) + " In subcomponent: " + (root / relative).string());
    }
  }
  writeSeal(root, sealBytes(table, root / kSealDirectory / kSealFile));
}

// ---- Reading and checking ------------------------------------------------------------------

std::string readSeal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int errnum = errno;
    throw SystemError("读取", path.string(), errnum ? errnum : EIO);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw SystemError("读取", path.string(), EIO);
  return bytes.str();
}

std::optional<std::string> dataValue(plist_t node, std::size_t length) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* bytes = nullptr;
  uint64_t size = 0;
  plist_get_data_val(node, &bytes, &size);
  std::string value(bytes ? bytes : "", bytes ? size : 0);
  std::free(bytes);
  if (value.size() != length) return std::nullopt;
  return value;
}

std::optional<std::string> textValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // Read with its length: libplist's copying getter aborts on a string with a NUL inside,
  // which no link text can hold anyway.
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  std::string value(text, length);
  if (value.find('\0') != std::string::npos) return std::nullopt;
  return value;
}

std::optional<Entry> sealedEntry(plist_t item) {
  if (!item || plist_get_node_type(item) != PLIST_DICT || plist_dict_get_size(item) != 1) {
    return std::nullopt;
  }
  if (auto hash = dataValue(plist_dict_get_item(item, "hash2"), 32))
    return Entry{Kind::file, *hash};
  if (auto text = textValue(plist_dict_get_item(item, "symlink"))) return Entry{Kind::link, *text};
  if (auto hash = dataValue(plist_dict_get_item(item, "cdhash"), 32)) {
    return Entry{Kind::nested, *hash};
  }
  return std::nullopt;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Whether the link at `relative` (below `bundle`) with text `target` stays inside the bundle,
// resolving every link it passes through as the file system would. A purely textual check
// would miss "l/../.." with l -> . ; components that do not exist are taken as written.
bool staysInside(const fs::path& bundle, const std::string& relative, const std::string& target) {
  if (!target.empty() && target.front() == '/') return false;
  std::vector<std::string> position = components(relative);
  position.pop_back();
  std::vector<std::string> first = components(target);
  std::deque<std::string> pending(first.begin(), first.end());
  int expansions = 0;
  while (!pending.empty()) {
    std::string part = pending.front();
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (position.empty()) return false;
      position.pop_back();
      continue;
    }
    position.push_back(part);
    fs::path here = bundle;
    for (const std::string& component : position) here /= component;
    if (kindAt(here) != fs::file_type::symlink) continue;
    if (++expansions > kMaxLinkExpansions) return false;
    std::string text = linkText(here);
    if (!text.empty() && text.front() == '/') return false;
    position.pop_back();
    std::vector<std::string> more = components(text);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return true;
}

void verifyBundle(const fs::path& bundle, const VerifyOptions& options) {
  const std::string name = bundle.string();
  std::error_code ec;
  fs::file_status status = fs::status(bundle, ec);
  if (ec) throw SealError(name, std::strerror(ec.value()));
  if (status.type() != fs::file_type::directory) throw SealError(name, kNotSigned);

  if (!hasSeal(bundle)) throw SealError(name, kNotSigned);
  fs::path root = contentRoot(bundle);
  fs::path seal = sealPath(bundle);

  if (options.strict && root != bundle) {
    for (const std::string& entry : sortedNames(bundle)) {
      if (entry != "Contents") throw SealError(name, kRootContents);
    }
  }

  Table actual = scan(root, true);

  if (options.strict) {
    std::string prefix = root == bundle ? std::string() : std::string("Contents/");
    for (const auto& [relative, entry] : actual) {
      if (entry.kind == Kind::link && !staysInside(bundle, prefix + relative, entry.value)) {
        throw SealError(name, kLinkDestination);
      }
    }
  }

  Table sealed = parseSeal(readSeal(seal), name);
  auto s = sealed.begin();
  auto a = actual.begin();
  while (s != sealed.end() || a != actual.end()) {
    if (s == sealed.end() || a == actual.end() || s->first != a->first) {
      throw SealError(name, kResource);  // added or missing, whichever comes first
    }
    const Entry& want = s->second;
    const Entry& have = a->second;
    if (want.kind != have.kind) throw SealError(name, kResource);
    if (want.kind == Kind::nested) {
      if (have.value != want.value) throw SealError(name, kNested);
      if (options.deep) {
        try {
          verifyBundle(root / a->first, options);
        } catch (const SealError&) {
          throw SealError(name, kNested);
        }
      }
    } else if (want.value != have.value) {
      throw SealError(name, kResource);
    }
    ++s;
    ++a;
  }
}

}  // namespace

void sign(const std::string& bundle, const SignOptions& options) {
  std::error_code ec;
  fs::file_status status = fs::status(bundle, ec);
  if (ec) throw SealError(bundle, std::strerror(ec.value()));
  if (status.type() != fs::file_type::directory)
    throw SealError(bundle, "bundle format unrecognized");

  std::vector<fs::path> order;
  plan(fs::path(bundle), options.deep, order);
  // The bundle named first, so that a refusal names it rather than something inside it.
  for (auto each = order.rbegin(); each != order.rend(); ++each) checkSealable(*each, options);
  for (const fs::path& each : order) signOne(each);
}

void verify(const std::string& bundle, const VerifyOptions& options) {
  verifyBundle(fs::path(bundle), options);
}

Table parseSeal(const std::string& bytes, const std::string& bundle) {
  // libplist takes a 32-bit length: a longer resource would be read as a prefix of itself.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw SealError(bundle, kResource);
  plist_t parsed = nullptr;
  plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  PlistOwner root(parsed);
  if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) throw SealError(bundle, kResource);
  plist_t files = plist_dict_get_item(parsed, "files2");
  if (!files || plist_get_node_type(files) != PLIST_DICT) throw SealError(bundle, kResource);

  Table table;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(files, &it);
  bool wellFormed = true;
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(files, it, &key, &item);
    if (!item) {
      std::free(key);
      break;
    }
    std::optional<Entry> entry = sealedEntry(item);
    if (entry && key) {
      table[key] = *entry;
    } else {
      wellFormed = false;
    }
    std::free(key);
  }
  std::free(it);
  if (!wellFormed) throw SealError(bundle, kResource);
  return table;
}

}  // namespace corvane::seal
