#include "platform/file_system.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/path_text.h"
#include "common/system_error.h"
#include "common/worker_pool.h"
#include "platform/directory_walk.h"
#include "platform/untrusted.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace corvane::platform {

namespace {

int renameWithFlags(const std::string& from, const std::string& to, unsigned flags) {
  // Called through syscall() so that the C library's version does not matter.
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

// The process's umask without changing it (calling umask() twice would race with other
// threads creating files).
mode_t currentUmask() {
  std::string status;
  try {
    status = readFile("/proc/self/status");
  } catch (const SystemError&) {
    return 022;
  }
  auto field = status.find("\nUmask:");
  if (field == std::string::npos) return 022;
  return static_cast<mode_t>(std::strtoul(status.c_str() + field + 7, nullptr, 8));
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      int errnum = errno;
      if (errnum == EINTR) continue;
      throw SystemError("写入", path, errnum);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

SystemError refusal(const std::string& path, FileKind found, FileKind expected) {
  if (expected == FileKind::directory) {
    if (found == FileKind::symlink) return SystemError::library("读取", path, "file_system", 0, "这是一个符号链接");
    if (found == FileKind::directory) {
      return SystemError::library("读取", path, "file_system", 0, "文件夹在检查之后被替换");
    }
    return SystemError("读取", path, ENOTDIR);
  }
  switch (found) {
    case FileKind::directory:
      return SystemError("读取", path, EISDIR);
    case FileKind::symlink:
      return SystemError::library("读取", path, "file_system", 0, "这是一个符号链接");
    case FileKind::regular:
      return SystemError::library("读取", path, "file_system", 0, "文件在检查之后被替换");
    case FileKind::other:
      break;
  }
  return SystemError::library("读取", path, "file_system", 0, "这不是普通文件");
}

// Appends what `file` holds to `bytes` up to its end; false, with `bytes` holding no more than
// `limit`, as soon as the file is found to hold more than `limit` bytes.
bool readAtMost(ReadableFile& file, size_t limit, std::string& bytes) {
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const size_t room = limit - bytes.size();
    // One byte beyond the room is enough to tell that the file does not fit.
    const size_t want = room < chunk.size() ? room + 1 : chunk.size();
    size_t got = file.read(chunk.data(), want);
    if (got == 0) return true;
    if (got > room) return false;
    bytes.append(chunk.data(), got);
  }
}

// How many flushes syncTree has under way at once, whatever the number of processors: a flush
// mostly waits for the disk, which takes many together far sooner than one after another. For
// a freshly unpacked bundle of 300 MiB in 3,000 files, flushed at the end of whole repairs on a
// shared virtual disk, the medians were 8.7 s one file at a time, 4.1 s on 8 threads, 1.7 s on
// 16 or 32 and 1.4 s on 64, the last three within the spread of their runs. One syncfs of the
// file system took 5.1 s: it writes whatever else waits there too, here the backup's copies.
constexpr unsigned treeFlushThreads = 32;

// Between two passes of BackgroundWriteback: often enough that the disk is kept busy while tar
// unpacks a bundle of 300 MiB in 3,000 files in about a second, rarely enough that the passes
// (an open, an fstat and a close of each file: about 20 ms for those 3,000) take little of a
// processor from tar and its decompressor, also on two processors.
constexpr std::chrono::milliseconds writebackInterval{50};

// Flushes the object at `path`, which a look a moment ago found to be `expected`: opened as
// ReadableFile opens a file (no link followed, no waiting on a named pipe), it must still be
// that object, or the flush fails without touching what stands there instead.
void syncPath(const std::string& path, const FileStatus& expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                          (expected.kind == FileKind::directory ? O_DIRECTORY : 0));
  if (fd < 0) throwLastError("打开", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int errnum = errno;
    ::close(fd);
    throw SystemError("打开", path, errnum);
  }
  if (kindOfMode(st.st_mode) != expected.kind ||
      FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != expected.identity) {
    ::close(fd);
    throw SystemError::library("打开", path, "file_system", 0, "文件在检查之后被替换");
  }
  const int rc = ::fsync(fd);
  const int errnum = errno;
  ::close(fd);
  if (rc != 0) throw SystemError("写入磁盘", path, errnum);
}

// The directory `name` of `directory` (a descriptor, or AT_FDCWD), just made by this process:
// opened without following a link and without waiting, it must be a directory of this user's,
// and it gets exactly `mode` through its own descriptor. Returns the descriptor when `keep`,
// else closes it and returns -1. Throws SystemError("创建文件夹", path, errno): EEXIST when
// what stands there is not such a directory.
int setModeOfMadeDirectory(int directory, const std::string& name, const std::string& path, mode_t mode,
                           bool keep = false) {
  const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int errnum = errno;
    // A link or a file in the place of the directory just made: not ours to use.
    throw SystemError("创建文件夹", path, errnum == ELOOP || errnum == ENOTDIR ? EEXIST : errnum);
  }
  struct stat st {};
  int errnum = 0;
  if (::fstat(fd, &st) != 0) {
    errnum = errno;
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    errnum = EEXIST;
  } else if (::fchmod(fd, mode) != 0) {
    errnum = errno;
  }
  if (errnum != 0 || !keep) ::close(fd);
  if (errnum != 0) throw SystemError("创建文件夹", path, errnum);
  return keep ? fd : -1;
}

}  // namespace

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

FileKind kindOf(const std::string& path) { return statusOf(path).kind; }

FileStatus statusOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throwLastError("读取属性", path);
  return {kindOfMode(st.st_mode), identityOf(st),
          static_cast<int64_t>(st.st_size)};
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throwLastError("读取属性", path);
  return static_cast<int64_t>(st.st_size);
}

bool runningAsRoot() { return ::geteuid() == 0; }

bool isWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

void createDirectory(const std::string& path, bool intermediate, std::optional<unsigned> mode) {
  const std::string target = withoutTrailingSlashes(path);
  if (::mkdir(target.c_str(), mode ? static_cast<mode_t>(*mode) : 0777) != 0) {
    int errnum = errno;
    if (!intermediate) throw SystemError("创建文件夹", target, errnum);
    if (errnum == EEXIST) {
      // An existing directory (or a link to one) is what was asked for; anything else is not.
      struct stat st {};
      if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
      throw SystemError("创建文件夹", target, EEXIST);
    }
    if (errnum != ENOENT) throw SystemError("创建文件夹", target, errnum);
    const std::string parent = parentDirectory(target);
    if (parent == target) throw SystemError("创建文件夹", target, errnum);
    createDirectory(parent, true, mode);
    if (::mkdir(target.c_str(), mode ? static_cast<mode_t>(*mode) : 0777) != 0) {
      errnum = errno;
      struct stat st {};
      if (errnum == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
      throw SystemError("创建文件夹", target, errnum);
    }
  }
  // mkdir applies the umask; the permissions asked for are set exactly, on the directory just
  // made and never through a link put in its place.
  if (mode) setModeOfMadeDirectory(AT_FDCWD, target, target, static_cast<mode_t>(*mode));
}

int64_t freeSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) throwLastError("查询磁盘空间", path);
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

std::string readLink(const std::string& path) { return linkTextAt(AT_FDCWD, path, path); }

void moveNoReplace(const std::string& from, const std::string& to) {
  if (renameWithFlags(from, to, RENAME_NOREPLACE) != 0) throwLastError("移动到", to);
}

FileOwner ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throwLastError("读取属性", path);
  return {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)};
}

void changeOwnerOfTree(const std::string& path, FileOwner owner) {
  const auto change = [&](const std::string& entry) {
    if (::lchown(entry.c_str(), owner.user, owner.group) != 0) throwLastError("设置所有者", entry);
  };
  change(path);
  if (kindOf(path) != FileKind::directory) return;
  DirectoryWalk walk(path);
  while (std::optional<std::string> entry = walk.next()) change(*entry);
  if (walk.error()) throw *walk.error();
}

HeldDirectory HeldDirectory::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throwLastError("打开", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    const int errnum = S_ISDIR(st.st_mode) ? errno : ENOTDIR;
    ::close(fd);
    throw SystemError("打开", path, errnum);
  }
  return HeldDirectory(fd, path);
}

HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldDirectory::~HeldDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

HeldDirectory HeldDirectory::createDirectory(const std::string& name, unsigned mode) const {
  const std::string path = child(path_, name);
  if (::mkdirat(fd_, name.c_str(), static_cast<mode_t>(mode)) != 0) throwLastError("创建文件夹", path);
  const int fd = setModeOfMadeDirectory(fd_, name, path, static_cast<mode_t>(mode), /*keep=*/true);
  HeldDirectory made(fd, path);
  // Made a moment ago, by this user: anything in it was put there by another hand, or it is an
  // earlier directory of this user's moved into its place.
  if (!readDirectory(::dup(fd), path, "创建文件夹").empty()) throw SystemError("创建文件夹", path, EEXIST);
  return made;
}

FileStatus HeldDirectory::statusOf(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwLastError("读取属性", child(path_, name));
  return {kindOfMode(st.st_mode), identityOf(st),
          static_cast<int64_t>(st.st_size)};
}

FileIdentity HeldDirectory::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throwLastError("读取属性", path_);
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void HeldDirectory::sync() const {
  if (::fsync(fd_) != 0) throwLastError("写入磁盘", path_);
}

std::string HeldDirectory::reachedPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

int exchange(const HeldDirectory& aDirectory, const std::string& aName, const HeldDirectory& bDirectory,
             const std::string& bName) {
  // Called through syscall() so that the C library's version does not matter.
  const long rc = ::syscall(SYS_renameat2, aDirectory.descriptor(), aName.c_str(), bDirectory.descriptor(),
                            bName.c_str(), RENAME_EXCHANGE);
  return rc == 0 ? 0 : errno;
}

std::string readFile(const std::string& path) {
  ReadableFile file(path);
  std::string bytes;
  readAtMost(file, bytes.max_size(), bytes);
  return bytes;
}

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  ReadableFile file(path);
  std::string bytes;
  if (!readAtMost(file, limit, bytes)) return std::nullopt;
  return bytes;
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
  const std::string directory = parentDirectory(path);
  std::string pattern = child(directory, ".");
  pattern.append(lastComponent(path)).append(".XXXXXX");
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throwLastError("写入", path);
  const std::string temp = pattern;
  try {
    // mkstemp creates 0600; the record is as readable as any file this process creates.
    if (::fchmod(fd, 0644 & ~currentUmask()) != 0) throwLastError("写入", path);
    writeAll(fd, bytes, path);
    if (::fsync(fd) != 0) throwLastError("写入", path);
    int rc = ::close(fd);
    int errnum = errno;
    fd = -1;
    if (rc != 0) throw SystemError("写入", path, errnum);
    if (::rename(temp.c_str(), path.c_str()) != 0) throwLastError("写入", path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  syncDirectory(directory);
}

void syncTree(const std::string& path) {
  const FileStatus root = statusOf(path);
  if (root.kind == FileKind::regular) return syncPath(path, root);
  if (root.kind != FileKind::directory) return;
  // The entries are flushed on the pool's threads as the walk meets them; after a failure no
  // more are handed in, and the failure of the entry that comes first in the walk is the one
  // thrown. The root comes last, once everything below it is on disk.
  WorkerPool pool({.threads = treeFlushThreads, .pendingPerThread = 4});
  DirectoryWalk walk(path);
  while (!pool.failed()) {
    std::optional<std::string> entry = walk.next();
    if (!entry) break;
    pool.submit([entry = std::move(*entry)](const WorkerPool::Token&) {
      const FileStatus status = statusOf(entry);
      if (status.kind == FileKind::regular || status.kind == FileKind::directory) syncPath(entry, status);
    });
  }
  if (walk.error()) pool.fail(std::make_exception_ptr(*walk.error()));
  pool.finish();
  syncPath(path, root);
}

void syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throwLastError("打开", path);
  const int rc = ::fsync(fd);
  const int errnum = errno;
  ::close(fd);
  if (rc != 0) throw SystemError("写入磁盘", path, errnum);
}

void startWriteback(const std::string& path) noexcept {
  const auto writeBack = [](const std::string& entry) {
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  };
  try {
    if (kindOf(path) != FileKind::directory) return writeBack(path);
    DirectoryWalk walk(path);
    while (std::optional<std::string> entry = walk.next()) writeBack(*entry);
  } catch (...) {
    // A hint that could not be given: the flush that follows writes everything itself.
  }
}

BackgroundWriteback::BackgroundWriteback(std::string path)
    : passes_([tree = std::move(path)](std::stop_token filled) {
        std::mutex mutex;
        std::condition_variable_any woken;
        for (;;) {
          // Read before the pass, so that the last pass begins after filled().
          const bool last = filled.stop_requested();
          startWriteback(tree);
          if (last) return;
          std::unique_lock lock(mutex);
          woken.wait_for(lock, filled, writebackInterval, [] { return false; });
        }
      }) {}

void BackgroundWriteback::wait() {
  filled();
  passes_.wait();
}

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) throw SystemError("查找主文件夹", "", rc);
  if (!found || !found->pw_dir || !*found->pw_dir) throw SystemError("查找主文件夹", "", ENOENT);
  return found->pw_dir;
}

AppendOnlyFile::AppendOnlyFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) throwLastError("创建", path);
}

AppendOnlyFile::~AppendOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendOnlyFile::append(const std::string& bytes) {
  struct stat before {};
  if (::fstat(fd_, &before) != 0) throwLastError("写入", path_);
  for (;;) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throwLastError("写入", path_);
    if (static_cast<size_t>(written) == bytes.size()) return;
    // What did not fit is taken back, so that the file still ends with a whole line.
    if (::ftruncate(fd_, before.st_size) != 0) {
      // The write's own failure below is the one to report.
    }
    throw SystemError("写入", path_, ENOSPC);
  }
}

void AppendOnlyFile::sync() {
  if (::fsync(fd_) != 0) throwLastError("写入磁盘", path_);
}

ScratchFile::ScratchFile(const std::string& directory) : directory_(directory) {
  fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) throwLastError("创建", directory);
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::write(const void* data, std::size_t size) {
  writeAll(fd_, std::string_view(static_cast<const char*>(data), size), directory_);
}

void ScratchFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) throwLastError("读取", directory_);
}

void copyFile(const std::string& from, const std::string& to, int64_t limit) {
  ReadableFile source(from);
  copyFile(source, to, limit);
}

void copyFile(ReadableFile& source, const std::string& to, int64_t limit) {
  const std::string& from = source.path();
  source.adviseSequentialReading();
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwLastError("写入", to);
  try {
    std::vector<char> chunk(1 << 20);
    int64_t copied = 0;
    for (std::size_t got; (got = source.read(chunk.data(), chunk.size())) > 0;) {
      copied += static_cast<int64_t>(got);
      if (copied > limit) throw SystemError("读取", from, EFBIG);
      writeAll(fd, std::string_view(chunk.data(), got), to);
    }
    if (::fsync(fd) != 0) throwLastError("写入", to);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throwLastError("写入", to);
}

std::string localTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local {};
  ::localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char withMillis[40];
  std::snprintf(withMillis, sizeof withMillis, "%.*s.%03d", static_cast<int>(length), text, static_cast<int>(millis));
  return withMillis;
}

std::string resolvedPath(const std::string& path) {
  std::string existing = withoutTrailingSlashes(path);
  std::string rest;
  for (;;) {
    char* real = ::realpath(existing.c_str(), nullptr);
    if (real) {
      std::filesystem::path resolved(real);
      std::free(real);
      if (!rest.empty()) resolved = (resolved / rest).lexically_normal();
      return withoutTrailingSlashes(resolved.string());
    }
    const int errnum = errno;
    // ENOTDIR: a component is a file, so nothing below it can exist either.
    const std::string parent = parentDirectory(existing);
    if ((errnum != ENOENT && errnum != ENOTDIR) || parent == existing) throw SystemError("解析路径", path, errnum);
    const std::string name = lastComponent(existing);
    rest = rest.empty() ? name : name + "/" + rest;
    existing = parent;
  }
}

std::string executableDirectory() { return parentDirectory(readLink("/proc/self/exe")); }

RefusedFile::RefusedFile(const std::string& path, FileKind found, FileKind expected)
    : SystemError(refusal(path, found, expected)), found_(found) {}

ReadableFile::ReadableFile(const std::string& path, std::optional<FileIdentity> expected)
    : ReadableFile(Location::of(path), expected) {}

ReadableFile::ReadableFile(const Location& where, std::optional<FileIdentity> expected) : path_(where.path) {
  fd_ = openRegularFile(where, expected, FinalLink::refuse, "读取").release();
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t ReadableFile::read(char* buffer, size_t capacity) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer, capacity);
    if (got >= 0) return static_cast<size_t>(got);
    int errnum = errno;
    if (errnum != EINTR) throw SystemError("读取", path_, errnum);
  }
}

void ReadableFile::adviseSequentialReading() { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

size_t ReadableFile::readAt(int64_t offset, char* buffer, size_t capacity) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buffer, capacity, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    int errnum = errno;
    if (errnum != EINTR) throw SystemError("读取", path_, errnum);
  }
}

FileStamp ReadableFile::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throwLastError("读取", path_);
  const auto nanoseconds = [](const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return {{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
          static_cast<int64_t>(st.st_size),
          nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
}

void ReadableFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) throwLastError("读取", path_);
}

}  // namespace corvane::platform

