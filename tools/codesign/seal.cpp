#include "tools/codesign/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "hashing/sha256_lanes.h"
#include "hashing/sha256_stream.h"
#include "common/system_error.h"
#include "common/worker_pool.h"
#include "platform/machine.h"
#include "platform/property_list.h"
#include "platform/untrusted.h"

namespace fs = std::filesystem;

namespace corvane::seal {

SealError::SealError(std::string bundle, std::string reason)
    : bundle_(std::move(bundle)), reason_(std::move(reason)), line_(bundle_ + ": " + reason_) {}

namespace {

const char* const notSigned = "code object is not signed at all";
const char* const unsealedRootContents = "unsealed contents present in the bundle root";
const char* const invalidLinkDestination = "invalid destination for symbolic link in bundle";
const char* const invalidResource = "a sealed resource is missing or invalid";
const char* const invalidNested = "nested code is modified or invalid";

const char* const sealDirectoryName = "_CodeSignature";
const char* const sealFileName = "CodeResources";

// A seal larger than this is not one sign() wrote for any real bundle (some hundred bytes per
// sealed object): it is refused unread rather than held in memory.
constexpr std::size_t maxSealBytes = 64u << 20;

// As the inventory's reads: a read's copy that fits the processor's cache costs the kernel
// half what a 1 MiB one does.
constexpr std::size_t hashChunk = 128 << 10;

// Beyond this many links met while resolving one, the link counts as leaving the bundle (a
// loop, or a chain no file system would follow).
constexpr int maxLinkExpansions = 40;

// The object's own kind (no link followed); not_found when nothing is there.
fs::file_type kindAt(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
  if (ec) throw SystemError("读取属性", path.string(), ec.value());
  return status.type();
}

using platform::FinalLink;
using platform::Location;
using platform::OpenObject;

std::optional<platform::FileIdentity> identityOf(const struct stat* seen) {
  if (!seen) return std::nullopt;
  return platform::identityOf(*seen);
}

// The names in the directory open as `folder`, in byte order; `path` names it in errors.
std::vector<std::string> sortedNames(const OpenObject& folder, const std::string& path) {
  const int listing = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) throwLastError("读取文件夹", path);
  std::vector<std::string> names = platform::directoryNames(OpenObject(listing, folder.status()), path);
  std::sort(names.begin(), names.end());
  return names;
}

// The names in `directory`, in byte order. It is opened as platform::openDirectory() does, with
// `finalLink`; a link or another object in its place throws RefusedFile.
std::vector<std::string> sortedNames(const fs::path& directory, FinalLink finalLink = FinalLink::refuse) {
  return sortedNames(platform::openDirectory(Location::of(directory.string()), std::nullopt, finalLink),
                     directory.string());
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
  return contentRoot(bundle) / sealDirectoryName / sealFileName;
}

// The seal counts only inside the bundle: its directory reached through a link does not.
bool hasSeal(const fs::path& bundle) {
  return kindAt(contentRoot(bundle) / sealDirectoryName) == fs::file_type::directory &&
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

// The SHA-256 (raw bytes) of the regular file at `path`, opened without following a link and
// without blocking; with `seen`, it must be the file a walk's lstat found there. nullopt when
// anything else is there (the tree changed under the walk), or when `token` says between two
// chunks that the digest is no longer wanted.
std::optional<std::string> fileDigest(const fs::path& path, const struct stat* seen,
                                      const WorkerPool::Token* token = nullptr) {
  std::optional<OpenObject> file;
  try {
    file.emplace(platform::openRegularFile(Location::of(path.string()), identityOf(seen)));
  } catch (const platform::RefusedFile&) {
    return std::nullopt;
  }
  // One buffer and one stream per thread, kept while the thread lives: a fresh buffer for each
  // file would be mapped and faulted in again each time.
  thread_local std::vector<char> chunk(hashChunk);
  thread_local Sha256Stream stream;
  stream.restart(path.string());
  while (std::size_t got = platform::readSome(file->fd(), chunk.data(), chunk.size(), path.string())) {
    stream.update(chunk.data(), got);
    if (token && !token->wanted()) return std::nullopt;
  }
  const Sha256Value value = stream.finishValue();
  return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

// Empty when the nested bundle has no seal, or something other than a regular file has taken
// the seal's place since it was looked at.
std::string nestedSealDigest(const fs::path& nested, const WorkerPool::Token& token) {
  return hasSeal(nested) ? fileDigest(sealPath(nested), nullptr, &token).value_or(std::string())
                         : std::string();
}

// Thrown through a walk when its pool takes no more pieces: a digest handed in earlier failed,
// and that failure is the walk's outcome.
struct HashingStopped : std::exception {
  const char* what() const noexcept override { return "hashing stopped"; }
};

// Thrown from a read of a run whose digests no longer count, to stop reading it.
struct NotWanted : std::exception {
  const char* what() const noexcept override { return "digest not wanted"; }
};

// A regular file the walk met, and the entry its digest goes into.
struct FileToHash {
  fs::path path;
  struct stat seen;
  Entry* entry;
};

// The walk's hashing: its pool, and the run of consecutive regular files not yet handed to it.
// Where the processor hashes files side by side (Sha256Lanes::worthwhile), consecutive files go
// to the pool as one piece, hashed together; elsewhere each file is a piece of its own. Every
// other piece, and the walk's own failure, is placed after the run before it, so that the pool
// still sees the digests in the walk's order.
class Hashing {
 public:
  Hashing(unsigned threads, Batching batching)
      : pool_(WorkerPool::Options{.threads = threads}),
        runs_(batching == Batching::always || (batching == Batching::whereFaster && Sha256Lanes::worthwhile())
                  ? FileRuns<FileToHash>(Sha256Batch::runFiles, Sha256Batch::runBytes)
                  : FileRuns<FileToHash>(1, 0)) {}

  void addFile(const fs::path& path, const struct stat& seen, Entry& entry) {
    runs_.add({path, seen, &entry}, seen.st_size, [this](std::vector<FileToHash>&& run) { submitRun(std::move(run)); });
  }

  // Hands the digest of `entry` to the pool: `digest` runs on one of its threads, and its value
  // is moved into the entry on the walk's thread (nullopt makes the entry `other`), so that the
  // walk's insertions into the table never meet a thread's write.
  void add(Entry& entry, std::function<std::optional<std::string>(const WorkerPool::Token&)> digest) {
    closeRun();
    auto value = std::make_shared<std::optional<std::string>>();
    submit([value, digest = std::move(digest)](const WorkerPool::Token& token) { *value = digest(token); },
           [value, &entry] { settle(entry, *value); });
  }

  void fail(std::exception_ptr failure) {
    submitLastRun();
    pool_.fail(std::move(failure));
  }

  void finish() {
    submitLastRun();
    pool_.finish();
  }

 private:
  static void settle(Entry& entry, std::optional<std::string>& value) {
    if (value) {
      entry.value = std::move(*value);
    } else {
      entry = {Kind::other, std::string()};
    }
  }

  void submit(WorkerPool::Work work, WorkerPool::Done done) {
    if (!pool_.submit(std::move(work), std::move(done))) throw HashingStopped{};
  }

  // The run still waiting, unless the pool takes no more work: then its failure is the outcome.
  void submitLastRun() {
    try {
      closeRun();
    } catch (const HashingStopped&) {
    }
  }

  void closeRun() {
    runs_.close([this](std::vector<FileToHash>&& run) { submitRun(std::move(run)); });
  }

  void submitRun(std::vector<FileToHash>&& run) {
    auto files = std::make_shared<std::vector<FileToHash>>(std::move(run));
    auto values = std::make_shared<std::vector<std::optional<std::string>>>();
    submit([files, values](const WorkerPool::Token& token) { *values = digests(*files, token); },
           [files, values] {
             for (std::size_t i = 0; i < files->size(); ++i) settle(*(*files)[i].entry, (*values)[i]);
           });
  }

  // The digests of a run, in order, as fileDigest() takes them one by one, with the failure it
  // would meet first.
  static std::vector<std::optional<std::string>> digests(const std::vector<FileToHash>& files,
                                                         const WorkerPool::Token& token) {
    std::vector<std::optional<std::string>> out;
    if (files.size() == 1) {
      out.push_back(fileDigest(files[0].path, &files[0].seen, &token));
      return out;
    }
    thread_local std::optional<Sha256Batch> batch;
    if (!batch) batch.emplace(Sha256Lanes::best());
    const std::vector<std::optional<Sha256Value>> values = batch->hash(
        files.size(), [&](std::size_t index) -> Sha256Batch::Read {
          const FileToHash& file = files[index];
          std::shared_ptr<OpenObject> object;
          try {
            object = std::make_shared<OpenObject>(
                platform::openRegularFile(Location::of(file.path.string()), platform::identityOf(file.seen)));
          } catch (const platform::RefusedFile&) {
            return {};
          }
          return [object, &file, &token](char* buffer, std::size_t capacity) {
            if (!token.wanted()) throw NotWanted{};
            return platform::readSome(object->fd(), buffer, capacity, file.path.string());
          };
        });
    for (const std::optional<Sha256Value>& value : values) {
      if (value) {
        out.emplace_back(std::string(reinterpret_cast<const char*>(value->data()), value->size()));
      } else {
        out.emplace_back();
      }
    }
    return out;
  }

  WorkerPool pool_;
  // One file a run where files are not hashed side by side.
  FileRuns<FileToHash> runs_;
};

// Every object below `root` but the seal itself, nested code not descended. Without `hashing`
// the table holds kinds only, which is enough to plan and check; with it, the digests are
// taken on its threads and filled in by the time it finished. Nothing is followed and nothing
// but regular files and directories is opened; an object that is no longer what lstat saw when
// it is opened is entered as `other`.
//
// The walk goes by descriptor: each directory's entries are looked at, and its directories
// opened, through the directory it listed (`folder`), so that a link put in a directory's place
// redirects nothing; a file is opened by its path, and only when it is the file the walk saw.
void scan(const fs::path& root, const std::string& prefix, const OpenObject& folder, Hashing* hashing,
          Table& table) {
  const std::string seal = std::string(sealDirectoryName) + "/" + sealFileName;
  for (const std::string& name : sortedNames(folder, (root / prefix).string())) {
    std::string relative = prefix + name;
    if (relative == seal) continue;
    fs::path path = root / relative;
    struct stat st {};
    // Gone between listing and looking: it is simply not part of the tree.
    if (!platform::lookAt(folder.fd(), name, path.string(), st)) continue;
    switch (st.st_mode & S_IFMT) {
      case S_IFLNK:
        table[relative] = {Kind::link, platform::linkTextAt(folder.fd(), name, path.string())};
        break;
      case S_IFREG: {
        Entry& entry = table[relative] = {Kind::file, std::string()};
        if (hashing) hashing->addFile(path, st, entry);
        break;
      }
      case S_IFDIR:
        if (isNestedCodeName(name)) {
          Entry& entry = table[relative] = {Kind::nested, std::string()};
          if (hashing) {
            hashing->add(entry, [path](const WorkerPool::Token& token) {
              return std::optional<std::string>(nestedSealDigest(path, token));
            });
          }
        } else {
          std::optional<OpenObject> inner;
          try {
            inner.emplace(platform::openDirectory(Location{folder.fd(), name, path.string()}, platform::identityOf(st)));
          } catch (const platform::RefusedFile&) {
            table[relative] = {Kind::other, std::string()};
            break;
          }
          scan(root, relative + "/", *inner, hashing, table);
        }
        break;
      default:
        table[relative] = {Kind::other, std::string()};
        break;
    }
  }
}

// Hashing threads for an options field: 0 means every processor this process may run on.
unsigned hashingThreads(unsigned threads) { return threads != 0 ? threads : platform::usableProcessors(); }

// `root` is a content root: Contents, never reached through a link, or the bundle itself, the
// path the caller named. With `threads` hashing (1: this thread alone) the table holds the
// digests. Whatever the number of threads, the failure thrown is the one a walk hashing each
// file as it reaches it would meet first.
Table scan(const fs::path& bundle, const fs::path& root, std::optional<unsigned> threads,
           Batching batching = Batching::whereFaster) {
  Table table;
  std::optional<Hashing> hashing;
  if (threads) hashing.emplace(*threads, batching);
  try {
    scan(root, std::string(),
         platform::openDirectory(Location::of(root.string()), std::nullopt,
                                 root == bundle ? FinalLink::follow : FinalLink::refuse),
         hashing ? &*hashing : nullptr, table);
  } catch (const HashingStopped&) {
    // The pool holds the failure, and finish() throws it.
  } catch (...) {
    if (!hashing) throw;
    // Placed after every digest handed in so far: an earlier one that fails comes first.
    hashing->fail(std::current_exception());
  }
  if (hashing) hashing->finish();
  return table;
}

// ---- Writing -------------------------------------------------------------------------------

std::string sealBytes(const Table& table, const fs::path& path) {
  platform::PropertyListWriter list;
  platform::PropertyListWriter::Dictionary files = list.root().dictionary("files2");
  for (const auto& [relative, entry] : table) {
    platform::PropertyListWriter::Dictionary item = files.dictionary(relative);
    switch (entry.kind) {
      case Kind::file:
        item.data("hash2", entry.value);
        break;
      case Kind::link:
        item.text("symlink", entry.value);
        break;
      case Kind::nested:
        item.data("cdhash", entry.value);
        break;
      case Kind::other:
        break;
    }
  }
  return list.xml(path.string());
}

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      int errnum = errno;
      if (errnum == EINTR) continue;
      throw SystemError("写入", path.string(), errnum);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// Everything is done through the seal directory's descriptor, opened without following a link,
// so that nothing is written outside the bundle whatever takes the directory's place meanwhile.
void writeSeal(const fs::path& root, const std::string& bytes) {
  fs::path directory = root / sealDirectoryName;
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    int errnum = errno;
    throw SystemError("创建文件夹", directory.string(), errnum);
  }
  OpenObject folder = platform::openDirectory(Location::of(directory.string()));
  // Fixed modes, so that the seal's directory and file look the same whatever the umask.
  if (::fchmod(folder.fd(), 0755) != 0) {
    int errnum = errno;
    throw SystemError("设置权限", directory.string(), errnum);
  }

  // A name nothing in the directory has: what the bundle keeps there is sealed and stays as it
  // is, and a link under that name is never written through.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = std::string(sealFileName) + ".new";
    if (attempt > 0) {
      temp += '.';
      temp += std::to_string(attempt);
    }
    fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) {
      int errnum = errno;
      throw SystemError("写入", (directory / temp).string(), errnum);
    }
  }
  OpenObject out(fd, {});
  writeAll(out.fd(), bytes, directory / temp);
  if (::fchmod(out.fd(), 0644) != 0) {
    int errnum = errno;
    throw SystemError("设置权限", (directory / temp).string(), errnum);
  }
  if (::close(out.release()) != 0) {
    int errnum = errno;
    throw SystemError("写入", (directory / temp).string(), errnum);
  }
  // The rename makes the new seal appear whole or not at all.
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), sealFileName) != 0) {
    int errnum = errno;
    throw SystemError("写入", (directory / sealFileName).string(), errnum);
  }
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

// ---- Reading and checking ------------------------------------------------------------------

// The seal's bytes, read without following a link and without blocking; nullopt when no
// regular file of at most maxSealBytes is there.
std::optional<std::string> readSeal(const fs::path& path) {
  std::optional<OpenObject> file;
  try {
    file.emplace(platform::openRegularFile(Location::of(path.string())));
  } catch (const platform::RefusedFile&) {
    return std::nullopt;
  }
  std::string bytes;
  std::vector<char> chunk(1 << 16);
  while (std::size_t got = platform::readSome(file->fd(), chunk.data(), chunk.size(), path.string())) {
    if (bytes.size() + got > maxSealBytes) return std::nullopt;
    bytes.append(chunk.data(), got);
  }
  return bytes;
}

using platform::PropertyList;

std::optional<std::string> dataValue(const std::optional<PropertyList::Value>& value, std::size_t length) {
  std::optional<std::string> bytes = value ? value->data() : std::nullopt;
  if (!bytes || bytes->size() != length) return std::nullopt;
  return bytes;
}

std::optional<Entry> sealedEntry(const PropertyList::Value& item) {
  if (!item.isDictionary() || item.members().size() != 1) return std::nullopt;
  if (auto hash = dataValue(item.member("hash2"), 32)) return Entry{Kind::file, *hash};
  std::optional<PropertyList::Value> link = item.member("symlink");
  if (auto text = link ? link->text() : std::nullopt) return Entry{Kind::link, *text};
  if (auto hash = dataValue(item.member("cdhash"), 32)) return Entry{Kind::nested, *hash};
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

Table parseSeal(const std::string& bytes, const std::string& bundle) {
  std::optional<PropertyList> list;
  try {
    list.emplace(PropertyList::parseXml(bytes, bundle));
  } catch (const SystemError&) {
    throw SealError(bundle, invalidResource);
  }
  std::optional<PropertyList::Value> files = list->root().member("files2");
  if (!files || !files->isDictionary()) throw SealError(bundle, invalidResource);

  Table table;
  bool wellFormed = true;
  for (const auto& [key, item] : files->members()) {
    if (std::optional<Entry> entry = sealedEntry(item)) {
      table[key] = *entry;
    } else {
      wellFormed = false;
    }
  }
  if (!wellFormed) throw SealError(bundle, invalidResource);
  return table;
}

}  // namespace corvane::seal
