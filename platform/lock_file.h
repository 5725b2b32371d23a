// An exclusive advisory lock carried by an open file (flock). Two descriptors of one process
// conflict just as two processes do; the lock ends when the descriptor is closed.
#pragma once

#include <string>

namespace corvane::platform {

class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600): no truncation,
  // no exclusive creation. The path lies where others may have put anything: a link there is
  // not followed (nor its target created), a named pipe does not hold up the open, and only a
  // regular file (fstat) carries the lock. Returns false, nothing left open, for anything else
  // and whenever open fails.
  bool open(const std::string& path);

  // flock(LOCK_EX | LOCK_NB). Returns false on any failure; the caller closes.
  bool tryLockExclusive();

  // Closes the descriptor, which releases the lock. Safe to call twice.
  void close();

  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace corvane::platform
