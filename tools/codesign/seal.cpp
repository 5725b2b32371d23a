#include "tools/codesign/seal.h"

#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "common/system_error.h"
#include "platform/untrusted.h"
#include "tools/codesign/seal_file.h"
#include "tools/codesign/seal_scan.h"

namespace corvane::seal {

SealError::SealError(std::string bundle, std::string reason)
    : bundle_(std::move(bundle)), reason_(std::move(reason)), line_(bundle_ + ": " + reason_) {}

namespace {

using platform::FinalLink;

const char* const notSigned = "code object is not signed at all";
const char* const unsealedRootContents = "unsealed contents present in the bundle root";
const char* const invalidLinkDestination = "invalid destination for symbolic link in bundle";
const char* const invalidNested = "nested code is modified or invalid";

// Beyond this many links met while resolving one, the link counts as leaving the bundle (a
// loop, or a chain no file system would follow).
constexpr int maxLinkExpansions = 40;

std::string linkText(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) throw SystemError("读取链接", path.string(), ec.value());
  return target.native();
}

// Nested bundles directly below `directory`, not those inside them.
void findNested(const fs::path& directory, FinalLink finalLink, std::vector<fs::path>& found) {
  for (const std::string& name : sortedNames(directory, finalLink)) {
    fs::path path = directory / name;
    if (kindAt(path) != fs::file_type::directory) continue;
    if (isNestedCodeName(name)) {
      found.push_back(path);
    } else {
      findNested(path, FinalLink::refuse, found);
    }
  }
}

// The bundles to seal, each after every bundle nested in it.
void plan(const fs::path& bundle, bool deep, std::vector<fs::path>& order) {
  if (deep) {
    std::vector<fs::path> nested;
    fs::path root = contentRoot(bundle);
    findNested(root, root == bundle ? FinalLink::follow : FinalLink::refuse, nested);
    for (const fs::path& inner : nested) plan(inner, deep, order);
  }
  order.push_back(bundle);
}

void checkSealable(const fs::path& bundle, const SignOptions& options) {
  if (!options.force && hasSeal(bundle)) throw SealError(bundle.string(), "is already signed");
  fs::path root = contentRoot(bundle);
  // The seal is written into this directory: through a link it would land outside the bundle.
  fs::file_type sealDirectory = kindAt(root / sealDirectoryName);
  if (sealDirectory != fs::file_type::not_found && sealDirectory != fs::file_type::directory) {
    throw SealError(bundle.string(), "unsupported file type: " + (root / sealDirectoryName).string());
  }
  for (const auto& [relative, entry] : scan(bundle, root, std::nullopt)) {
    if (entry.kind == Kind::other) {
      throw SealError(bundle.string(), "unsupported file type: " + (root / relative).string());
    }
    // Under deep the nested bundle is in the plan and gets its seal before this one.
    if (entry.kind == Kind::nested && !options.deep && !hasSeal(root / relative)) {
      throw SealError(bundle.string(),
                      std::string(notSigned) + " In subcomponent: " + (root / relative).string());
    }
  }
}

void signOne(const fs::path& bundle, unsigned threads, Batching batching) {
  fs::path root = contentRoot(bundle);
  Table table = scan(bundle, root, threads, batching);
  for (const auto& [relative, entry] : table) {
    if (entry.kind == Kind::other) {
      throw SealError(bundle.string(), "unsupported file type: " + (root / relative).string());
    }
    if (entry.kind == Kind::nested && entry.value.empty()) {
      throw SealError(bundle.string(),
                      std::string(notSigned) + " In subcomponent: " + (root / relative).string());
    }
  }
  writeSeal(root, sealBytes(table, root / sealDirectoryName / sealFileName));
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
    if (++expansions > maxLinkExpansions) return false;
    std::string text = linkText(here);
    if (!text.empty() && text.front() == '/') return false;
    position.pop_back();
    std::vector<std::string> more = components(text);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return true;
}

// `named`: the bundle the caller named, not one nested in it.
void verifyBundle(const fs::path& bundle, const VerifyOptions& options, bool named) {
  const std::string name = bundle.string();
  std::error_code ec;
  fs::file_status status = fs::status(bundle, ec);
  if (ec) throw SealError(name, std::strerror(ec.value()));
  if (status.type() != fs::file_type::directory) throw SealError(name, notSigned);

  if (!hasSeal(bundle)) throw SealError(name, notSigned);
  fs::path root = contentRoot(bundle);
  fs::path seal = sealPath(bundle);

  if (options.strict) {
    // A link in Contents' place may lead anywhere, and the bundle named is an application,
    // whose code lies in a real Contents; only nested bundles may be shallow.
    fs::file_type contents = kindAt(bundle / "Contents");
    if (contents == fs::file_type::symlink || (named && contents != fs::file_type::directory)) {
      throw SealError(name, unsealedRootContents);
    }
    if (root != bundle) {
      for (const std::string& entry : sortedNames(bundle, FinalLink::follow)) {
        if (entry != "Contents") throw SealError(name, unsealedRootContents);
      }
    }
  }

  Table actual = scan(bundle, root, hashingThreads(options.threads), options.batching);

  if (options.strict) {
    std::string prefix = root == bundle ? std::string() : std::string("Contents/");
    for (const auto& [relative, entry] : actual) {
      if (entry.kind == Kind::link && !staysInside(bundle, prefix + relative, entry.value)) {
        throw SealError(name, invalidLinkDestination);
      }
    }
  }

  std::optional<std::string> bytes = readSeal(seal);
  if (!bytes) throw SealError(name, invalidResource);
  Table sealed = parseSeal(*bytes, name);
  auto s = sealed.begin();
  auto a = actual.begin();
  while (s != sealed.end() || a != actual.end()) {
    if (s == sealed.end() || a == actual.end() || s->first != a->first) {
      throw SealError(name, invalidResource);  // added or missing, whichever comes first
    }
    const Entry& want = s->second;
    const Entry& have = a->second;
    if (want.kind != have.kind) throw SealError(name, invalidResource);
    if (want.kind == Kind::nested) {
      if (have.value != want.value) throw SealError(name, invalidNested);
      if (options.deep) {
        try {
          verifyBundle(root / a->first, options, false);
        } catch (const SealError&) {
          throw SealError(name, invalidNested);
        }
      }
    } else if (want.value != have.value) {
      throw SealError(name, invalidResource);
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
  const unsigned threads = hashingThreads(options.threads);
  for (const fs::path& each : order) signOne(each, threads, options.batching);
}

void verify(const std::string& bundle, const VerifyOptions& options) {
  verifyBundle(fs::path(bundle), options, true);
}

}  // namespace corvane::seal
