// Opening what this program did not make: trees that may hold links, FIFOs, sockets and devices
// where files are expected, and may change while they are walked. Nothing here follows a final
// link unless told to, and no open can block: a FIFO or device is opened with O_NONBLOCK and
// then refused by its kind before anything reads from it. Every open can be made relative to a
// directory already open (`at`, a descriptor), so that a walk opens the entries of the very
// directory it listed, whatever has since taken that directory's place at its path. What is
// refused is a RefusedFile (file_system.h), the one refusal of the platform; ReadableFile opens
// through the same code. Any thread; no state.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace corvane::platform {

// The kind of object a stat result describes.
FileKind kindOfMode(mode_t mode);

// The identity in a stat result.
inline FileIdentity identityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// An open descriptor and what fstat said of it; closed on destruction.
class OpenObject {
 public:
  OpenObject(int fd, const struct stat& status) : fd_(fd), status_(status) {}
  ~OpenObject();
  OpenObject(OpenObject&& other) noexcept;
  OpenObject(const OpenObject&) = delete;
  OpenObject& operator=(const OpenObject&) = delete;
  OpenObject& operator=(OpenObject&&) = delete;

  int fd() const { return fd_; }
  const struct stat& status() const { return status_; }
  FileIdentity identity() const { return identityOf(status_); }
  // Hands the descriptor over; the object no longer closes it.
  int release();

 private:
  int fd_;
  struct stat status_;
};

// Whether a link at the end of the path is followed: only for the path a caller gave (a link
// there is the caller's own), never for a name met inside a tree.
enum class FinalLink { refuse, follow };

// Where an object is opened: `name` in the directory open on `at`, or, with `at` AT_FDCWD, the
// path `name` itself. `path` names the object in errors.
struct Location {
  int at = AT_FDCWD;
  std::string name;
  std::string path;
  // The path alone.
  static Location of(const std::string& path) { return {AT_FDCWD, path, path}; }
};

// Opens the object read-only (O_NONBLOCK, O_CLOEXEC, and O_NOFOLLOW unless `finalLink` is
// follow) and fstats it, whatever its kind. Throws RefusedFile(path, symlink) when a refused
// final link is there, RefusedFile(path, other) for a socket, SystemError(operation, path,
// errno) for any other failure.
OpenObject openObject(const Location& where, FinalLink finalLink = FinalLink::refuse,
                      const char* operation = "打开");

// openObject(), then requires a regular file and, with `seen` (what a walk found there), that
// very file: the same device and inode. Throws RefusedFile(path, what was found) otherwise.
OpenObject openRegularFile(const Location& where, const std::optional<FileIdentity>& seen = std::nullopt,
                           FinalLink finalLink = FinalLink::refuse, const char* operation = "打开");

// The same for a directory (RefusedFile(path, found, FileKind::directory)).
OpenObject openDirectory(const Location& where, const std::optional<FileIdentity>& seen = std::nullopt,
                         FinalLink finalLink = FinalLink::refuse);

// The names in the directory `directory` was opened on ("." and ".." left out), in the order
// the file system gives them. `path` names it in errors: SystemError("读取文件夹", path, errno).
std::vector<std::string> directoryNames(OpenObject directory, const std::string& path);

// What lstat says of `name` in the directory open on `at` (fstatat, no link followed): false
// when nothing is there (ENOENT), SystemError("读取属性", path, errno) for any other failure.
bool lookAt(int at, const std::string& name, const std::string& path, struct stat& status);

// The text of the link `name` in the directory open on `at` (readlinkat), however long: some
// links (those in /proc among them) report size 0, so lstat's size is not trusted. Throws
// SystemError("读取链接", path, errno).
std::string linkTextAt(int at, const std::string& name, const std::string& path);

// Reads at most `capacity` bytes from `fd` into `buffer`, again when a signal interrupts the
// read; 0 only at the end of the file. Throws SystemError("读取", path, errno).
std::size_t readSome(int fd, char* buffer, std::size_t capacity, const std::string& path);

}  // namespace corvane::platform
