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

  // Opens the lock file at `path`, creating it (readable and writable by its owner alone) when
  // missing and leaving an existing one's content as it is. The path lies where others may have
  // put anything: a link there is not followed (nor its target created), a named pipe does not
  // hold up the open, and only a regular file carries the lock. Returns false, nothing left
  // open, for anything else and whenever the open fails. Child processes do not inherit it.
  bool open(const std::string& path);

  // Takes the exclusive lock without waiting. Returns false when it is held elsewhere, when
  // nothing is open and on any other failure; the caller closes.
  bool tryLockExclusive();

  // Closes the descriptor, which releases the lock. Safe to call twice.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace corvane::platform
