#include "platform/untrusted.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/system_error.h"
#include "platform/directory_walk.h"

namespace corvane::platform {

FileKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

namespace {

OpenObject openOfKind(const Location& where, FileKind kind, const std::optional<FileIdentity>& seen,
                      FinalLink finalLink, const char* operation) {
  OpenObject object = openObject(where, finalLink, operation);
  const FileKind found = kindOfMode(object.status().st_mode);
  if (found != kind || (seen && object.identity() != *seen)) throw RefusedFile(where.path, found, kind);
  return object;
}

}  // namespace

OpenObject::~OpenObject() {
  if (fd_ >= 0) ::close(fd_);
}

OpenObject::OpenObject(OpenObject&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

int OpenObject::release() { return std::exchange(fd_, -1); }

OpenObject openObject(const Location& where, FinalLink finalLink, const char* operation) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ::openat(where.at, where.name.c_str(), flags);
  if (fd < 0) {
    const int errnum = errno;
    // O_NOFOLLOW answers a final link with ELOOP, which also means a loop further up; ENXIO: a
    // socket, which open() refuses.
    struct stat st {};
    if (errnum == ELOOP && ::fstatat(where.at, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      throw RefusedFile(where.path, FileKind::symlink);
    }
    if (errnum == ENXIO) throw RefusedFile(where.path, FileKind::other);
    throw SystemError(operation, where.path, errnum);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int errnum = errno;
    ::close(fd);
    throw SystemError(operation, where.path, errnum);
  }
  return OpenObject(fd, status);
}

OpenObject openRegularFile(const Location& where, const std::optional<FileIdentity>& seen, FinalLink finalLink,
                           const char* operation) {
  return openOfKind(where, FileKind::regular, seen, finalLink, operation);
}

OpenObject openDirectory(const Location& where, const std::optional<FileIdentity>& seen, FinalLink finalLink) {
  return openOfKind(where, FileKind::directory, seen, finalLink, "打开");
}

std::vector<std::string> directoryNames(OpenObject directory, const std::string& path) {
  std::vector<std::string> names;
  for (DirectoryEntry& entry : readDirectory(directory.release(), path)) names.push_back(std::move(entry.name));
  return names;
}

bool lookAt(int at, const std::string& name, const std::string& path, struct stat& status) {
  if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
  const int errnum = errno;
  if (errnum == ENOENT) return false;
  throw SystemError("读取属性", path, errnum);
}

std::string linkTextAt(int at, const std::string& name, const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(at, name.c_str(), target.data(), target.size());
    if (length < 0) throwLastError("读取链接", path);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::size_t readSome(int fd, char* buffer, std::size_t capacity, const std::string& path) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int errnum = errno;
    if (errnum != EINTR) throw SystemError("读取", path, errnum);
  }
}

}  // namespace corvane::platform
