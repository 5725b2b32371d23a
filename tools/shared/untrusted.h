// Opening what the tools are given: trees this program did not make, which may hold links,
// FIFOs, sockets and devices where files are expected, and may change while a tool walks them.
// Nothing here follows a final link unless told to, and no open can block: a FIFO or device is
// opened with O_NONBLOCK and then refused by its kind before anything reads from it.
// Any thread; no state.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::tools {

// What `path` names is not what the caller is to read: a link where a final link is refused,
// a socket, an object of another kind, or another object than the one a walk saw there.
// what() is one Chinese sentence naming the path.
class UnexpectedObject : public std::runtime_error {
 public:
  explicit UnexpectedObject(const std::string& path);
};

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
  // Hands the descriptor over; the object no longer closes it.
  int release();

 private:
  int fd_;
  struct stat status_;
};

// Whether a link at the end of the path is followed: only for the path a caller gave a tool
// (a link there is the caller's own), never for a name met inside a tree.
enum class FinalLink { refuse, follow };

// Opens `path` read-only (O_NONBLOCK, O_CLOEXEC, and O_NOFOLLOW unless `finalLink` is follow)
// and fstats it, whatever its kind. Throws UnexpectedObject when a refused final link is there
// or the object is a socket, SystemError("打开", path, errno) for any other failure.
OpenObject openObject(const std::string& path, FinalLink finalLink = FinalLink::refuse);

// openObject(), then requires a regular file and, when `seen` is given (what a walk's lstat or
// stat found at `path`), that very file: the same device and inode. Throws UnexpectedObject
// otherwise.
OpenObject openRegularFile(const std::string& path, const struct stat* seen = nullptr,
                           FinalLink finalLink = FinalLink::refuse);

// The same for a directory.
OpenObject openDirectory(const std::string& path, const struct stat* seen = nullptr,
                         FinalLink finalLink = FinalLink::refuse);

// The names in the directory `directory` was opened on ("." and ".." left out), in the order
// the file system gives them. `path` names it in errors: SystemError("读取文件夹", path, errno).
std::vector<std::string> directoryNames(OpenObject directory, const std::string& path);

// Reads at most `capacity` bytes from `fd` into `buffer`, again when a signal interrupts the
// read; 0 only at the end of the file. Throws SystemError("读取", path, errno).
std::size_t readSome(int fd, char* buffer, std::size_t capacity, const std::string& path);

}  // namespace corvane::tools
