#include "tools/ditto/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/path_text.h"
#include "platform/machine.h"
#include "common/system_error.h"
#include "common/worker_pool.h"
#include "platform/directory_walk.h"
#include "platform/untrusted.h"

namespace corvane::ditto {

namespace {

using platform::FinalLink;
using platform::Location;
using platform::OpenObject;
// The directory a walk listed, held open while pieces still open its entries through it.
using HeldFolder = std::shared_ptr<const OpenObject>;

constexpr std::size_t chunkSize = 1 << 20;
constexpr unsigned fewestThreads = 4;
// Beyond this many the copy gains nothing more from processors; with the pending pieces below
// it also bounds the descriptors held (a file with several names waits with two open).
constexpr unsigned mostThreads = 64;
// Pieces waiting for a thread, per thread.
constexpr std::size_t pendingPerThread = 4;
// Files met one after another in one folder are copied in order by one piece, so that threads
// create files in different folders: creating entries in one folder is done one at a time by
// the file system, and threads waiting on each other there gain nothing. A piece ends its run
// at this many files or bytes.
constexpr std::size_t filesPerRun = 128;
constexpr off_t bytesPerRun = 8 << 20;

using FileId = std::pair<dev_t, ino_t>;

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool isUnsupported(int errnum) { return errnum == ENOTSUP || errnum == EOPNOTSUPP; }

// A copy that stopped because its outcome no longer counts: an earlier piece failed.
struct Abandoned : std::exception {
  const char* what() const noexcept override { return "copy abandoned"; }
};

// Where metadata is read or written: through the open descriptor when there is one, otherwise
// by path, whose final link is followed only when `follow` is set (the source the caller named).
struct Place {
  const std::string& path;
  int fd = -1;
  bool follow = false;

  ssize_t listAttributes(char* names, std::size_t size) const {
    if (fd >= 0) return ::flistxattr(fd, names, size);
    return follow ? ::listxattr(path.c_str(), names, size) : ::llistxattr(path.c_str(), names, size);
  }
  ssize_t getAttribute(const char* name, void* value, std::size_t size) const {
    if (fd >= 0) return ::fgetxattr(fd, name, value, size);
    return follow ? ::getxattr(path.c_str(), name, value, size)
                  : ::lgetxattr(path.c_str(), name, value, size);
  }
  int setAttribute(const char* name, const void* value, std::size_t size) const {
    if (fd >= 0) return ::fsetxattr(fd, name, value, size, 0);
    return ::lsetxattr(path.c_str(), name, value, size, 0);
  }
};

// `userAllowed`: the kernel takes user.* attributes only on regular files and directories;
// elsewhere only other name spaces can occur, which an unprivileged copy may not set.
void copyAttributes(const Place& from, const Place& to, bool userAllowed) {
  std::vector<char> names;
  for (;;) {
    ssize_t size = from.listAttributes(nullptr, 0);
    if (size < 0) {
      int errnum = errno;
      if (isUnsupported(errnum)) return;
      throw SystemError("读取扩展属性", from.path, errnum);
    }
    if (size == 0) return;
    names.resize(static_cast<std::size_t>(size));
    size = from.listAttributes(names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size));
      break;
    }
    int errnum = errno;
    if (errnum != ERANGE) throw SystemError("读取扩展属性", from.path, errnum);
  }

  for (std::size_t at = 0; at < names.size();) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    std::vector<char> value;
    ssize_t size = 0;
    for (;;) {
      size = from.getAttribute(name.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<std::size_t>(size));
      size = from.getAttribute(name.c_str(), value.data(), value.size());
      if (size >= 0 || errno != ERANGE) break;
    }
    if (size < 0) {
      int errnum = errno;
      if (errnum == ENODATA || isUnsupported(errnum)) continue;  // gone since the listing
      throw SystemError("读取扩展属性", from.path, errnum);
    }
    if (to.setAttribute(name.c_str(), value.data(), static_cast<std::size_t>(size)) != 0) {
      int errnum = errno;
      // The destination's file system has no such attributes, or (for the privileged name
      // spaces) this user may not set them: the copy goes on without them.
      bool privileged = name.rfind("user.", 0) != 0 || !userAllowed;
      if (isUnsupported(errnum) || (privileged && (errnum == EPERM || errnum == EACCES))) {
        continue;
      }
      throw SystemError("设置扩展属性", to.path, errnum);
    }
  }
}

// Owner first (a change of owner clears set-id bits), then attributes, then mode (a read-only
// mode would refuse the attributes), then times, which every earlier step touches. `st`
// describes the source object, which `from` reaches.
void applyMetadata(const Place& from, const Place& to, const struct stat& st, bool asRoot) {
  bool link = S_ISLNK(st.st_mode);
  if (asRoot) {
    int rc = to.fd >= 0 ? ::fchown(to.fd, st.st_uid, st.st_gid)
                        : ::lchown(to.path.c_str(), st.st_uid, st.st_gid);
    if (rc != 0) throwLastError("设置所有者", to.path);
  }
  copyAttributes(from, to, S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
  if (!link) {
    int rc = to.fd >= 0 ? ::fchmod(to.fd, st.st_mode & 07777)
                        : ::chmod(to.path.c_str(), st.st_mode & 07777);
    if (rc != 0) throwLastError("设置权限", to.path);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  int rc = to.fd >= 0 ? ::futimens(to.fd, times)
                      : ::utimensat(AT_FDCWD, to.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) throwLastError("设置时间", to.path);
}

// Removes a non-directory standing where a non-directory is to be created.
void clearWay(const std::string& destination) {
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) != 0) {
    int errnum = errno;
    if (errnum == ENOENT) return;
    throw SystemError("读取属性", destination, errnum);
  }
  if (S_ISDIR(existing.st_mode)) throw SystemError("替换", destination, EISDIR);
  if (::unlink(destination.c_str()) != 0) throwLastError("替换", destination);
}

// Copies the bytes [from, to) of `in` to the same offsets of `out`: in the kernel while
// `inKernel` (it may share extents), with reads and writes once it is refused, which clears
// `inKernel` for the rest of the file. False when `in` ended before `to`. Between chunks it
// gives up, with Abandoned, once the copy's outcome no longer counts.
bool copyRange(int in, int out, off_t from, off_t to, bool& inKernel, const std::string& source,
               const std::string& destination, const WorkerPool::Token& token) {
  off_t inAt = from;
  off_t outAt = from;
  while (inAt < to) {
    if (!token.wanted()) throw Abandoned{};
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - inAt, chunkSize));
    if (inKernel) {
      ssize_t done = ::copy_file_range(in, &inAt, out, &outAt, want, 0);
      if (done > 0) continue;
      if (done == 0) {
        // The end of the file, or a file system that reports none of its data to the kernel
        // copy: the reads below tell which.
        if (inAt > from) return false;
        inKernel = false;
        continue;
      }
      int errnum = errno;
      if (errnum == EINTR) continue;
      bool refused = errnum == EXDEV || errnum == ENOSYS || errnum == EINVAL || errnum == EPERM ||
                     isUnsupported(errnum);
      if (!refused) throw SystemError("复制", source, errnum);
      inKernel = false;
      continue;
    }
    // One buffer per thread, made at its first file that the kernel does not copy.
    thread_local std::vector<char> buffer;
    if (buffer.empty()) buffer.resize(chunkSize);
    ssize_t got = ::pread(in, buffer.data(), std::min(want, buffer.size()), inAt);
    if (got < 0) {
      int errnum = errno;
      if (errnum == EINTR) continue;
      throw SystemError("读取", source, errnum);
    }
    if (got == 0) return false;
    for (ssize_t put = 0; put < got;) {
      ssize_t wrote =
          ::pwrite(out, buffer.data() + put, static_cast<std::size_t>(got - put), outAt + put);
      if (wrote < 0) {
        int errnum = errno;
        if (errnum == EINTR) continue;
        throw SystemError("写入", destination, errnum);
      }
      put += wrote;
    }
    inAt += got;
    outAt += got;
  }
  return true;
}

// Copies the data and keeps the holes: only the data segments that SEEK_DATA and SEEK_HOLE
// find are copied, each to its own offset, and the size is set last (a file may end in a
// hole). So a sparse file's copy takes the room the file takes, which is what du measured for
// the backup, not its length in zeros.
void copyContents(int in, int out, const std::string& source, const std::string& destination,
                  const WorkerPool::Token& token) {
  struct stat st {};
  if (::fstat(in, &st) != 0) throwLastError("读取属性", source);
  // Some file systems report a size of zero for files with content, and no data in them:
  // such a file is read to its end instead.
  bool inKernel = true;
  if (st.st_size == 0) {
    copyRange(in, out, 0, std::numeric_limits<off_t>::max(), inKernel, source, destination, token);
    return;
  }
  for (off_t at = 0;;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data after `at`
      throwLastError("读取", source);
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) throwLastError("读取", source);
    if (!copyRange(in, out, data, hole, inKernel, source, destination, token)) break;
    at = hole;
  }
  // The size the source has now that its data is read, so that the copy is never longer.
  if (::fstat(in, &st) != 0) throwLastError("读取属性", source);
  if (::ftruncate(out, st.st_size) != 0) throwLastError("写入", destination);
}

// A directory of the copy being filled, and the pieces handed in beneath it that have not
// ended. The directory's own metadata waits for none to be left: only then is everything in it
// written.
class Beneath {
 public:
  // `made`: the copy created the directory, so nothing stands in the way of its entries.
  explicit Beneath(bool made) : made_(made) {}
  bool made() const { return made_; }

  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --count_ == 0;
    }
    if (last) ended_.notify_all();
  }
  // Every piece waited for was handed in, and so started, before the waiting one: each ends
  // without waiting for it.
  void waitForAll() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  const bool made_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t count_ = 0;
};

// One piece's place in its directory's count: given back once, when the piece's work ends, or
// when the piece is dropped without running (its work is destroyed then).
class Share {
 public:
  explicit Share(std::shared_ptr<Beneath> directory) : directory_(std::move(directory)) {
    if (directory_) directory_->add();
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { giveBack(); }
  void giveBack() {
    if (std::shared_ptr<Beneath> directory = std::exchange(directory_, nullptr)) directory->end();
  }

 private:
  std::shared_ptr<Beneath> directory_;
};

class Copier {
 public:
  Copier(const CopyOptions& options, bool asRoot)
      : asRoot_(asRoot),
        beforeOpening_(options.beforeOpening),
        pool_(WorkerPool::Options{
            .threads = options.threads != 0
                           ? options.threads
                           : std::clamp(platform::usableProcessors(), fewestThreads, mostThreads),
            .pendingPerThread = pendingPerThread}) {}

  void copyRoot(const std::string& source, const std::string& destination) {
    try {
      struct stat st {};
      if (::stat(source.c_str(), &st) != 0) throwLastError("读取属性", source);

      const std::string parent = parentDirectory(destination);
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) throw SystemError("创建文件夹", parent, ec.value());

      if (S_ISDIR(st.st_mode)) {
        copyDirectory(source, destination, st, true, nullptr, Location::of(source));
      } else {
        copyObject(source, destination, st, true, nullptr, Location::of(source), nullptr);
      }
    } catch (const Abandoned&) {
      // A piece failed: finish() throws its failure.
    } catch (...) {
      // Placed after every piece handed in so far, as the walk meets it after them.
      pool_.fail(std::current_exception());
    }
    pool_.finish();
  }

 private:
  using Parent = std::shared_ptr<Beneath>;

  // Removes a non-directory in the way of `destination`, unless its directory is one the copy
  // made: nothing can be in the way there, and the look would cost each entry a lookup that
  // waits for the entries being created beside it.
  static void clearWayIn(const Parent& parent, const std::string& destination) {
    if (!parent || !parent->made()) clearWay(destination);
  }

  // Hands a piece to the pool, counted beneath `parent` until it ends. Stops the walk, with
  // Abandoned, once a piece has failed: nothing after it can change the outcome.
  void handIn(const Parent& parent, std::function<void(const WorkerPool::Token&)> work) {
    auto share = std::make_shared<Share>(parent);
    bool taken = pool_.submit([share, work = std::move(work)](const WorkerPool::Token& token) {
      struct GiveBack {
        Share& share;
        ~GiveBack() { share.giveBack(); }
      } giveBack{*share};
      work(token);
    });
    if (!taken || pool_.failed()) throw Abandoned{};
  }

  // Regular files with one name each, met one after another in one folder.
  struct Run {
    struct File {
      std::string source;
      std::string destination;
      struct stat st;
      bool followed;
      // Where it is opened: by name in its folder, held open, or (no folder) by its path.
      HeldFolder folder;
      std::string name;
      Location where() const { return folder ? Location{folder->fd(), name, source} : Location::of(source); }
    };
    std::vector<File> files;
    off_t bytes = 0;
    bool empty() const { return files.empty(); }
  };

  // Hands in the run's files, if any, as one piece that copies them in order, and empties it.
  void handIn(Run& run, const Parent& parent) {
    if (run.empty()) return;
    handIn(parent, [this, files = std::move(run.files), parent](const WorkerPool::Token& token) {
      for (const Run::File& file : files) {
        if (!token.wanted()) return;
        clearWayIn(parent, file.destination);
        auto [in, out] = openBoth(file.where(), file.destination, file.st, file.followed);
        copyOpenFile(in, out, file.source, file.destination, file.st, token);
      }
    });
    run = Run{};
  }

  // `followed`: the object was reached through the caller's own path and may be a link's target.
  // `where`: the object's name in `folder`, the directory the walk listed it in, or its path.
  void copyObject(const std::string& source, const std::string& destination, const struct stat& st,
                  bool followed, const Parent& parent, const Location& where, const HeldFolder& folder) {
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        copyDirectory(source, destination, st, false, parent, where);
        return;
      case S_IFREG:
        copyFile(source, destination, st, followed, parent, where, folder);
        return;
      case S_IFLNK:
        copyLink(source, destination, st, parent, where);
        return;
      case S_IFIFO:
        clearWayIn(parent, destination);
        if (::mkfifo(destination.c_str(), 0600) != 0) throwLastError("创建", destination);
        applyMetadata(Place{source, -1, followed}, Place{destination}, st, asRoot_);
        return;
      default:
        clearWayIn(parent, destination);
        if (::mknod(destination.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
          throwLastError("创建", destination);
        }
        applyMetadata(Place{source, -1, followed}, Place{destination}, st, asRoot_);
        return;
    }
  }

  void copyDirectory(const std::string& source, const std::string& destination,
                     const struct stat& st, bool isRoot, const Parent& parent, const Location& where) {
    if (destinationRoot_ && *destinationRoot_ == FileId(st.st_dev, st.st_ino)) {
      throw CopyRefused("cannot copy “" + source + "” into itself, “" + destination + "”");
    }
    struct stat existing {};
    bool present = (isRoot ? ::stat(destination.c_str(), &existing)
                           : ::lstat(destination.c_str(), &existing)) == 0;
    if (!present) {
      int errnum = errno;
      if (errnum != ENOENT) throw SystemError("读取属性", destination, errnum);
      // Owner-only until the contents are in; the real mode comes last.
      if (::mkdir(destination.c_str(), 0700) != 0) throwLastError("创建文件夹", destination);
      if (::stat(destination.c_str(), &existing) != 0) throwLastError("读取属性", destination);
    } else if (!S_ISDIR(existing.st_mode)) {
      throw SystemError("创建文件夹", destination, EEXIST);
    }
    if (isRoot) {
      destinationRoot_ = FileId(existing.st_dev, existing.st_ino);
      if (*destinationRoot_ == FileId(st.st_dev, st.st_ino)) {
        throw CopyRefused("cannot copy “" + source + "” onto itself, “" + destination + "”");
      }
    }

    // The very directory the walk saw, opened in the folder it was listed in; only the source
    // itself may be a link. Its entries are looked at and opened through its descriptor, so that
    // a link put in its place, or in any folder's above it, redirects nothing.
    if (beforeOpening_) beforeOpening_(source);
    const HeldFolder folder = std::make_shared<const OpenObject>(
        platform::openDirectory(where, platform::identityOf(st), isRoot ? FinalLink::follow : FinalLink::refuse));
    const int listing = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0) throwLastError("读取文件夹", source);
    auto beneath = std::make_shared<Beneath>(!present);
    Run run;
    for (const platform::DirectoryEntry& entry : platform::readDirectory(listing, source)) {
      if (pool_.failed()) throw Abandoned{};
      std::string from = source + "/" + entry.name;
      struct stat child {};
      if (!platform::lookAt(folder->fd(), entry.name, from, child)) throw SystemError("读取属性", from, ENOENT);
      if (S_ISREG(child.st_mode) && child.st_nlink <= 1) {
        if (!run.empty() && run.bytes + child.st_size > bytesPerRun) handIn(run, beneath);
        run.bytes += child.st_size;
        run.files.push_back({std::move(from), destination + "/" + entry.name, child, false, folder, entry.name});
        if (run.files.size() == filesPerRun || run.bytes >= bytesPerRun) handIn(run, beneath);
        continue;
      }
      // Handed in before what comes next in the walk, which may fail.
      handIn(run, beneath);
      copyObject(from, destination + "/" + entry.name, child, false, beneath, Location{folder->fd(), entry.name, from},
                 folder);
    }
    handIn(run, beneath);
    // The directory's metadata in its place in the walk, applied once everything beneath it is
    // written: its times would move with each entry made in it, and a read-only mode would
    // refuse them.
    handIn(parent, [this, source, destination, st, beneath, folder](const WorkerPool::Token& token) {
      beneath->waitForAll();
      if (!token.wanted()) return;
      applyMetadata(Place{source, folder->fd()}, Place{destination}, st, asRoot_);
    });
  }

  void copyFile(const std::string& source, const std::string& destination, const struct stat& st,
                bool followed, const Parent& parent, const Location& where, const HeldFolder& folder) {
    if (st.st_nlink <= 1) {
      Run run;
      run.files.push_back({source, destination, st, followed, folder, where.name});
      handIn(run, parent);
      return;
    }

    // A file with several names: its copy is created here, at the first name the walk meets,
    // so that the later names can be linked to it in their places in the walk.
    FileId id(st.st_dev, st.st_ino);
    auto earlier = linked_.find(id);
    if (earlier != linked_.end()) {
      clearWayIn(parent, destination);
      if (::link(earlier->second.c_str(), destination.c_str()) != 0) {
        throwLastError("创建", destination);
      }
      return;
    }
    clearWayIn(parent, destination);
    auto opened = std::make_shared<std::pair<OpenObject, Descriptor>>(openBoth(where, destination, st, followed));
    linked_.emplace(id, destination);
    handIn(parent, [this, source, destination, st, opened](const WorkerPool::Token& token) {
      copyOpenFile(opened->first, opened->second, source, destination, st, token);
    });
  }

  // Without blocking and without following a link, and only the regular file the walk saw: a
  // FIFO or a link that took its place since then stops the copy. Then the copy, owner-only
  // until its metadata is applied.
  std::pair<OpenObject, Descriptor> openBoth(const Location& source, const std::string& destination,
                                             const struct stat& st, bool followed) {
    if (beforeOpening_) beforeOpening_(source.path);
    OpenObject in = platform::openRegularFile(source, platform::identityOf(st),
                                              followed ? FinalLink::follow : FinalLink::refuse);
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) throwLastError("创建", destination);
    return {std::move(in), Descriptor(out)};
  }

  // The contents, then the metadata through the two descriptors; the copy is closed last, and
  // a failure to close is a failure to write.
  void copyOpenFile(const OpenObject& in, Descriptor& out, const std::string& source,
                    const std::string& destination, const struct stat& st,
                    const WorkerPool::Token& token) {
    copyContents(in.fd(), out.fd, source, destination, token);
    applyMetadata(Place{source, in.fd()}, Place{destination, out.fd}, st, asRoot_);
    if (::close(std::exchange(out.fd, -1)) != 0) throwLastError("写入", destination);
  }

  void copyLink(const std::string& source, const std::string& destination, const struct stat& st,
                const Parent& parent, const Location& where) {
    const std::string target = platform::linkTextAt(where.at, where.name, source);
    clearWayIn(parent, destination);
    if (::symlink(target.c_str(), destination.c_str()) != 0) {
      throwLastError("创建链接", destination);
    }
    applyMetadata(Place{source}, Place{destination}, st, asRoot_);
  }

  const bool asRoot_;
  const BeforeOpening& beforeOpening_;
  // The walk's own: the first copy of each file with several names.
  std::map<FileId, std::string> linked_;
  std::optional<FileId> destinationRoot_;
  // Last, so that it is destroyed first: its threads end before what they use goes.
  WorkerPool pool_;
};

}  // namespace

void copyTree(const std::string& source, const std::string& destination,
              const CopyOptions& options) {
  Copier(options, ::geteuid() == 0).copyRoot(source, destination);
}

}  // namespace corvane::ditto
