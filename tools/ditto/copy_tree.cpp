#include "tools/ditto/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/path_text.h"
#include "common/system_error.h"
#include "tools/shared/untrusted.h"

namespace corvane::ditto {

namespace {

// Throws the SystemError of the call that just failed, errno read before anything can change it.
[[noreturn]] void failed(const char* operation, const std::string& path) {
  int errnum = errno;
  throw SystemError(operation, path, errnum);
}

constexpr std::size_t chunkSize = 1 << 20;

using FileId = std::pair<dev_t, ino_t>;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool isUnsupported(int errnum) { return errnum == ENOTSUP || errnum == EOPNOTSUPP; }

class Copier {
 public:
  Copier(bool asRoot, const BeforeOpening& beforeOpening)
      : asRoot_(asRoot), beforeOpening_(beforeOpening) {}

  void copyRoot(const std::string& source, const std::string& destination) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) failed("读取属性", source);

    const std::string parent = parentDirectory(destination);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw SystemError("创建文件夹", parent, ec.value());

    if (S_ISDIR(st.st_mode)) {
      copyDirectory(source, destination, st, true);
    } else {
      copyObject(source, destination, st, true);
    }
  }

 private:
  // `followed`: the object was reached through the caller's own path and may be a link's target.
  void copyObject(const std::string& source, const std::string& destination, const struct stat& st,
                  bool followed) {
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        copyDirectory(source, destination, st, false);
        return;
      case S_IFREG:
        copyFile(source, destination, st, followed);
        return;
      case S_IFLNK:
        copyLink(source, destination, st);
        return;
      case S_IFIFO:
        clearWay(destination);
        if (::mkfifo(destination.c_str(), 0600) != 0) failed("创建", destination);
        applyMetadata(source, destination, st, followed);
        return;
      default:
        clearWay(destination);
        if (::mknod(destination.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
          failed("创建", destination);
        }
        applyMetadata(source, destination, st, followed);
        return;
    }
  }

  void copyDirectory(const std::string& source, const std::string& destination,
                     const struct stat& st, bool isRoot) {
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
      if (::mkdir(destination.c_str(), 0700) != 0) failed("创建文件夹", destination);
      if (::stat(destination.c_str(), &existing) != 0) failed("读取属性", destination);
    } else if (!S_ISDIR(existing.st_mode)) {
      throw SystemError("创建文件夹", destination, EEXIST);
    }
    if (isRoot) {
      destinationRoot_ = FileId(existing.st_dev, existing.st_ino);
      if (*destinationRoot_ == FileId(st.st_dev, st.st_ino)) {
        throw CopyRefused("cannot copy “" + source + "” onto itself, “" + destination + "”");
      }
    }

    // Listed through a descriptor of the very directory the walk saw; only the source itself
    // may be a link.
    if (beforeOpening_) beforeOpening_(source);
    tools::OpenObject folder = tools::openDirectory(
        source, &st, isRoot ? tools::FinalLink::follow : tools::FinalLink::refuse);
    for (const std::string& name : tools::directoryNames(std::move(folder), source)) {
      std::string from = source + "/" + name;
      struct stat child {};
      if (::lstat(from.c_str(), &child) != 0) failed("读取属性", from);
      copyObject(from, destination + "/" + name, child, false);
    }
    applyMetadata(source, destination, st, isRoot);
  }

  // Removes a non-directory standing where a non-directory is to be created.
  static void clearWay(const std::string& destination) {
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) != 0) {
      int errnum = errno;
      if (errnum == ENOENT) return;
      throw SystemError("读取属性", destination, errnum);
    }
    if (S_ISDIR(existing.st_mode)) throw SystemError("替换", destination, EISDIR);
    if (::unlink(destination.c_str()) != 0) failed("替换", destination);
  }

  void copyFile(const std::string& source, const std::string& destination, const struct stat& st,
                bool followed) {
    FileId id(st.st_dev, st.st_ino);
    if (st.st_nlink > 1) {
      auto earlier = linked_.find(id);
      if (earlier != linked_.end()) {
        clearWay(destination);
        if (::link(earlier->second.c_str(), destination.c_str()) != 0) {
          failed("创建", destination);
        }
        return;
      }
    }

    clearWay(destination);
    {
      // Without blocking and without following a link, and only the regular file the walk saw:
      // a FIFO or a link that took its place since then stops the copy.
      if (beforeOpening_) beforeOpening_(source);
      tools::OpenObject in = tools::openRegularFile(
          source, &st, followed ? tools::FinalLink::follow : tools::FinalLink::refuse);
      Descriptor out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
      if (out.fd < 0) failed("创建", destination);
      copyContents(in.fd(), out.fd, source, destination);
      int fd = std::exchange(out.fd, -1);
      if (::close(fd) != 0) failed("写入", destination);
    }
    applyMetadata(source, destination, st, followed);
    if (st.st_nlink > 1) linked_.emplace(id, destination);
  }

  // Copies the data and keeps the holes: only the data segments that SEEK_DATA and SEEK_HOLE
  // find are copied, each to its own offset, and the size is set last (a file may end in a
  // hole). So a sparse file's copy takes the room the file takes, which is what du measured for
  // the backup, not its length in zeros.
  void copyContents(int in, int out, const std::string& source, const std::string& destination) {
    struct stat st {};
    if (::fstat(in, &st) != 0) failed("读取属性", source);
    // Some file systems report a size of zero for files with content, and no data in them:
    // such a file is read to its end instead.
    bool inKernel = true;
    if (st.st_size == 0) {
      copyRange(in, out, 0, std::numeric_limits<off_t>::max(), inKernel, source, destination);
      return;
    }
    for (off_t at = 0;;) {
      off_t data = ::lseek(in, at, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;  // no data after `at`
        failed("读取", source);
      }
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) failed("读取", source);
      if (!copyRange(in, out, data, hole, inKernel, source, destination)) break;
      at = hole;
    }
    // The size the source has now that its data is read, so that the copy is never longer.
    if (::fstat(in, &st) != 0) failed("读取属性", source);
    if (::ftruncate(out, st.st_size) != 0) failed("写入", destination);
  }

  // Copies the bytes [from, to) of `in` to the same offsets of `out`: in the kernel while
  // `inKernel` (it may share extents), with reads and writes once it is refused, which clears
  // `inKernel` for the rest of the file. False when `in` ended before `to`.
  bool copyRange(int in, int out, off_t from, off_t to, bool& inKernel, const std::string& source,
                 const std::string& destination) {
    off_t inAt = from;
    off_t outAt = from;
    while (inAt < to) {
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
      if (buffer_.empty()) buffer_.resize(chunkSize);
      ssize_t got = ::pread(in, buffer_.data(), std::min(want, buffer_.size()), inAt);
      if (got < 0) {
        int errnum = errno;
        if (errnum == EINTR) continue;
        throw SystemError("读取", source, errnum);
      }
      if (got == 0) return false;
      for (ssize_t put = 0; put < got;) {
        ssize_t wrote = ::pwrite(out, buffer_.data() + put, static_cast<std::size_t>(got - put),
                                 outAt + put);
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

  void copyLink(const std::string& source, const std::string& destination, const struct stat& st) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    for (;;) {
      ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
      if (length < 0) failed("读取链接", source);
      if (static_cast<std::size_t>(length) < target.size()) {
        target.resize(static_cast<std::size_t>(length));
        break;
      }
      target.resize(target.size() * 2);  // the link grew since lstat
    }
    clearWay(destination);
    if (::symlink(target.c_str(), destination.c_str()) != 0) {
      failed("创建链接", destination);
    }
    applyMetadata(source, destination, st, false);
  }

  // Owner first (a change of owner clears set-id bits), then attributes, then mode (a
  // read-only mode would refuse the attributes), then times, which every earlier step touches.
  // `followed`: `source` may be a link, and `st` describes what it names; so do the attributes.
  void applyMetadata(const std::string& source, const std::string& destination,
                     const struct stat& st, bool followed) {
    bool link = S_ISLNK(st.st_mode);
    if (asRoot_ && ::lchown(destination.c_str(), st.st_uid, st.st_gid) != 0) {
      failed("设置所有者", destination);
    }
    copyAttributes(source, destination, S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), followed);
    if (!link && ::chmod(destination.c_str(), st.st_mode & 07777) != 0) {
      failed("设置权限", destination);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      failed("设置时间", destination);
    }
  }

  // `userAllowed`: the kernel takes user.* attributes only on regular files and directories;
  // elsewhere only other name spaces can occur, which an unprivileged copy may not set.
  static void copyAttributes(const std::string& source, const std::string& destination,
                             bool userAllowed, bool followed) {
    auto list = followed ? ::listxattr : ::llistxattr;
    auto get = followed ? ::getxattr : ::lgetxattr;
    std::vector<char> names;
    for (;;) {
      ssize_t size = list(source.c_str(), nullptr, 0);
      if (size < 0) {
        int errnum = errno;
        if (isUnsupported(errnum)) return;
        throw SystemError("读取扩展属性", source, errnum);
      }
      if (size == 0) return;
      names.resize(static_cast<std::size_t>(size));
      size = list(source.c_str(), names.data(), names.size());
      if (size >= 0) {
        names.resize(static_cast<std::size_t>(size));
        break;
      }
      int errnum = errno;
      if (errnum != ERANGE) throw SystemError("读取扩展属性", source, errnum);
    }

    for (std::size_t at = 0; at < names.size();) {
      std::string name(names.data() + at);
      at += name.size() + 1;
      std::vector<char> value;
      ssize_t size = 0;
      for (;;) {
        size = get(source.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) break;
        value.resize(static_cast<std::size_t>(size));
        size = get(source.c_str(), name.c_str(), value.data(), value.size());
        if (size >= 0 || errno != ERANGE) break;
      }
      if (size < 0) {
        int errnum = errno;
        if (errnum == ENODATA || isUnsupported(errnum)) continue;  // gone since the listing
        throw SystemError("读取扩展属性", source, errnum);
      }
      if (::lsetxattr(destination.c_str(), name.c_str(), value.data(),
                      static_cast<std::size_t>(size), 0) != 0) {
        int errnum = errno;
        // The destination's file system has no such attributes, or (for the privileged name
        // spaces) this user may not set them: the copy goes on without them.
        bool privileged = name.rfind("user.", 0) != 0 || !userAllowed;
        if (isUnsupported(errnum) || (privileged && (errnum == EPERM || errnum == EACCES))) {
          continue;
        }
        throw SystemError("设置扩展属性", destination, errnum);
      }
    }
  }

  bool asRoot_;
  const BeforeOpening& beforeOpening_;
  std::vector<char> buffer_;
  std::map<FileId, std::string> linked_;
  std::optional<FileId> destinationRoot_;
};

}  // namespace

void copyTree(const std::string& source, const std::string& destination,
              const BeforeOpening& beforeOpening) {
  Copier(::geteuid() == 0, beforeOpening).copyRoot(source, destination);
}

}  // namespace corvane::ditto
