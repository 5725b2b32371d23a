/*
 * Holds one descriptor per object, and the lock with it; -1 means nothing is open, and moving
 * hands the descriptor over.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace corvane::platform {

LockFile::~LockFile() { close(); }

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool LockFile::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st {};
  // Checking the open descriptor rather than the path means the file examined is the one later
  // locked.
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close();
  return fd_ >= 0;
}

bool LockFile::tryLockExclusive() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

void LockFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps a second close from hitting a reused descriptor number.
  fd_ = -1;
}

}  // namespace corvane::platform
