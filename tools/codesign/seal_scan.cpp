#include "tools/codesign/seal_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "common/system_error.h"
#include "common/worker_pool.h"
#include "hashing/sha256_lanes.h"
#include "hashing/sha256_stream.h"
#include "platform/machine.h"
#include "tools/codesign/seal_file.h"

namespace corvane::seal {

namespace {

using platform::FinalLink;
using platform::Location;
using platform::OpenObject;

// As the inventory's reads: a read's copy that fits the processor's cache costs the kernel
// half what a 1 MiB one does.
constexpr std::size_t hashChunk = 128 << 10;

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

}  // namespace

bool isNestedCodeName(const std::string& name) {
  for (const char* suffix : {".app", ".framework", ".appex", ".bundle", ".xpc"}) {
    std::size_t length = std::strlen(suffix);
    if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> sortedNames(const fs::path& directory, FinalLink finalLink) {
  return sortedNames(platform::openDirectory(Location::of(directory.string()), std::nullopt, finalLink),
                     directory.string());
}

unsigned hashingThreads(unsigned threads) { return threads != 0 ? threads : platform::usableProcessors(); }

Table scan(const fs::path& bundle, const fs::path& root, std::optional<unsigned> threads, Batching batching) {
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

}  // namespace corvane::seal
