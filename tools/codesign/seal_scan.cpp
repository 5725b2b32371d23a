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
#include "hashing/sha256_stream.h"
#include "platform/machine.h"
#include "platform/tree_hashing.h"
#include "tools/codesign/seal_file.h"

namespace corvane::seal {

namespace {

using platform::FinalLink;
using platform::HeldFolder;
using platform::Location;
using platform::OpenObject;

// The names in the directory open as `folder`, in byte order; `path` names it in errors.
std::vector<std::string> sortedNames(const OpenObject& folder, const std::string& path) {
  const int listing = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) throwLastError("读取文件夹", path);
  std::vector<std::string> names = platform::directoryNames(OpenObject(listing, folder.status()), path);
  std::sort(names.begin(), names.end());
  return names;
}

// Thrown through a walk when its hashing takes no more files: a digest handed over earlier
// failed, and that failure is the walk's outcome.
struct HashingStopped : std::exception {
  const char* what() const noexcept override { return "hashing stopped"; }
};

// Where a digest goes: a file's entry, or a nested bundle's whose seal is hashed.
struct Digested {
  Entry* entry;
  bool nestedSeal;
};

// The walk's hashing (platform::TreeHashing): files handed over in the walk's order, their
// digests moved into their entries on the walk's thread, so that the walk's insertions into
// the table never meet a thread's write. Where the processor hashes files side by side,
// consecutive files are hashed together; elsewhere each file is a piece of its own. A file that
// is no longer what the walk saw when it is opened makes its entry `other`; a nested bundle's
// seal that is no longer a regular file leaves its digest empty.
class Hashing {
 public:
  Hashing(unsigned threads, Batching batching)
      : hashing_(platform::TreeHashingOptions{.pool = {.threads = threads},
                                               .sideBySide = batching == Batching::always  ? platform::SideBySide::always
                                                             : batching == Batching::never ? platform::SideBySide::never
                                                                                           : platform::SideBySide::whereFaster,
                                               .refused = [](const platform::RefusedFile&, const platform::WalkedFile&) {}},
                 settle, rawBytes) {}

  // The regular file `name` the walk saw as `seen` in `folder`, at `path`.
  void addFile(const HeldFolder& folder, const std::string& name, const fs::path& path, const struct stat& seen,
               Entry& entry) {
    hand(platform::WalkedFile{folder, name, path.string(), platform::identityOf(seen), seen.st_size}, {&entry, false});
  }

  // The seal of the nested bundle at `nested`, if it has one.
  void addNestedSeal(const fs::path& nested, Entry& entry) {
    if (hasSeal(nested)) hand(platform::WalkedFile{{}, {}, sealPath(nested).string(), std::nullopt, 0}, {&entry, true});
  }

  // Placed after every digest handed over so far: an earlier one that fails comes first.
  void fail(std::exception_ptr failure) { hashing_.fail(std::move(failure)); }

  void finish() { hashing_.finish(); }

 private:
  static std::string rawBytes(const Sha256Value& value) {
    return std::string(reinterpret_cast<const char*>(value.data()), value.size());
  }

  static void settle(Digested& digested, std::optional<std::string>& digest) {
    if (digest) {
      digested.entry->value = std::move(*digest);
    } else if (!digested.nestedSeal) {
      *digested.entry = {Kind::other, std::string()};
    }
  }

  void hand(platform::WalkedFile file, Digested digested) {
    if (!hashing_.add(std::move(file), digested)) throw HashingStopped{};
  }

  platform::TreeHashing<Digested, std::string> hashing_;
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
void scan(const fs::path& root, const std::string& prefix, const HeldFolder& folder, Hashing* hashing,
          Table& table) {
  const std::string seal = std::string(sealDirectoryName) + "/" + sealFileName;
  for (const std::string& name : sortedNames(*folder, (root / prefix).string())) {
    std::string relative = prefix + name;
    if (relative == seal) continue;
    fs::path path = root / relative;
    struct stat st {};
    // Gone between listing and looking: it is simply not part of the tree.
    if (!platform::lookAt(folder->fd(), name, path.string(), st)) continue;
    switch (st.st_mode & S_IFMT) {
      case S_IFLNK:
        table[relative] = {Kind::link, platform::linkTextAt(folder->fd(), name, path.string())};
        break;
      case S_IFREG: {
        Entry& entry = table[relative] = {Kind::file, std::string()};
        if (hashing) hashing->addFile(folder, name, path, st, entry);
        break;
      }
      case S_IFDIR:
        if (isNestedCodeName(name)) {
          Entry& entry = table[relative] = {Kind::nested, std::string()};
          if (hashing) hashing->addNestedSeal(path, entry);
        } else {
          HeldFolder inner;
          try {
            inner = std::make_shared<const OpenObject>(
                platform::openDirectory(Location{folder->fd(), name, path.string()}, platform::identityOf(st)));
          } catch (const platform::RefusedFile&) {
            table[relative] = {Kind::other, std::string()};
            break;
          }
          scan(root, relative + "/", inner, hashing, table);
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
         std::make_shared<const OpenObject>(platform::openDirectory(
             Location::of(root.string()), std::nullopt, root == bundle ? FinalLink::follow : FinalLink::refuse)),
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
