/*
 * Opens a path first and judges it afterwards by fstat on the descriptor, so a name swapped after
 * the open cannot change what was checked. openRegularFile and openDirectory share openOfKind,
 * which takes the descriptor from openObject and then compares kind and identity. The OpenObject
 * returned owns the descriptor until release(); readSome only borrows one.
 */
#include "tools/shared/untrusted.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/system_error.h"
#include "platform/directory_walk.h"

namespace corvane::tools {

UnexpectedObject::UnexpectedObject(const std::string& path)
    : std::runtime_error("无法打开“" + path + "”：它不是应有的文件或文件夹，或在检查之后被换掉了。") {}

OpenObject::~OpenObject() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
OpenObject::OpenObject(OpenObject&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

int OpenObject::release() { return std::exchange(fd_, -1); }

OpenObject openObject(const std::string& path, FinalLink finalLink) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int errnum = errno;
    // ELOOP: the final component is a link (O_NOFOLLOW); ENXIO: a socket, which open() refuses.
    if (errnum == ELOOP || errnum == ENXIO) throw UnexpectedObject(path);
    throw SystemError("打开", path, errnum);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // Saved before close(), which may overwrite errno.
    int errnum = errno;
    ::close(fd);
    throw SystemError("读取属性", path, errnum);
  }
  return OpenObject(fd, status);
}

namespace {

OpenObject openOfKind(const std::string& path, mode_t kind, const struct stat* seen,
                      FinalLink finalLink) {
  OpenObject object = openObject(path, finalLink);
  const struct stat& status = object.status();
  // A throw from here on closes the descriptor through the destructor of `object`.
  if ((status.st_mode & S_IFMT) != kind) throw UnexpectedObject(path);
  // Inode numbers are unique only within one device, so both must match.
  if (seen && (status.st_dev != seen->st_dev || status.st_ino != seen->st_ino)) {
    throw UnexpectedObject(path);
  }
  return object;
}

}  // namespace

OpenObject openRegularFile(const std::string& path, const struct stat* seen, FinalLink finalLink) {
  return openOfKind(path, S_IFREG, seen, finalLink);
}

OpenObject openDirectory(const std::string& path, const struct stat* seen, FinalLink finalLink) {
  return openOfKind(path, S_IFDIR, seen, finalLink);
}

std::vector<std::string> directoryNames(OpenObject directory, const std::string& path) {
  std::vector<std::string> names;
  // After release() the destructor of `directory` closes nothing.
  for (platform::DirectoryEntry& entry : platform::readDirectory(directory.release(), path)) {
    names.push_back(std::move(entry.name));
  }
  return names;
}

std::size_t readSome(int fd, char* buffer, std::size_t capacity, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, capacity);
    // May be fewer bytes than `capacity`; a caller that needs a full buffer must loop until 0.
    if (got >= 0) return static_cast<std::size_t>(got);
    int errnum = errno;
    if (errnum != EINTR) throw SystemError("读取", path, errnum);
  }
}

}  // namespace corvane::tools
