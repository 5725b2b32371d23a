// The file manager of this system: every file-system call the engine, the primitives and the
// package source make goes through here. Failures throw SystemError (operation, path, errno),
// with errno copied right after the failing call. Any thread may call these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/background_task.h"
#include "common/system_error.h"

namespace corvane::platform {

enum class FileKind { directory, regular, symlink, other };

// Whether anything exists at `path`, following a final symbolic link (a dangling link: false).
bool exists(const std::string& path);

// The kind of the object itself (lstat: a final link is not followed). Throws on any failure,
// a missing object included.
FileKind kindOf(const std::string& path);

// Which object a path names: equal for two paths exactly when they name the same object, and
// unchanged for as long as it exists.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileStatus {
  FileKind kind;
  FileIdentity identity;
  int64_t size = 0;  // st_size of that moment
};

// What fstat says of an open object at one moment: which object, its size, and the times of the
// last change of its content (st_mtim) and of the object itself (st_ctim), in nanoseconds since
// the epoch. A write through any descriptor or a truncation sets both times to the clock's time
// of that write, and nothing a process without the clock's control does sets st_ctim back.
struct FileStamp {
  FileIdentity identity;
  int64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};

// The kind and identity of the object itself (a final link is not followed), both of one
// moment: what a later open must find again to be sure it reads the object looked at. Throws as
// kindOf().
FileStatus statusOf(const std::string& path);

// Size in bytes of the object at `path` (lstat). Throws on failure.
int64_t fileSize(const std::string& path);

// Whether this process runs as root (effective user 0), who may give files to other users.
bool runningAsRoot();

// Whether the current process may write to `path` (access(W_OK)).
bool isWritable(const std::string& path);

// Creates a directory. With `intermediate`, missing ancestors are created too and an existing
// directory counts as success (left as it is); without it, an existing entry fails with EEXIST.
// With `mode`, each directory made gets exactly those permission bits, whatever the umask:
// mkdir, then the directory made is opened without following a link and its mode set through
// its own descriptor (fchmod); without it, the platform's default (0777 less the umask).
void createDirectory(const std::string& path, bool intermediate,
                     std::optional<unsigned> mode = std::nullopt);

// Bytes available to this user on the file system holding `path` (statvfs f_bavail * f_frsize).
int64_t freeSpace(const std::string& path);

// The target text stored in the symbolic link at `path`, exactly as stored.
std::string readLink(const std::string& path);

// Moves `from` to `to` without ever replacing an existing `to` (renameat2 RENAME_NOREPLACE).
void moveNoReplace(const std::string& from, const std::string& to);

// The owner and group of the object at `path` itself (lstat: a final link is not followed).
// Throws as kindOf().
struct FileOwner {
  unsigned user = 0;
  unsigned group = 0;
  bool operator==(const FileOwner&) const = default;
};
FileOwner ownerOf(const std::string& path);

// Gives every object of the tree at `path` (the root included, links themselves and not what
// they point to, lchown) the owner and group `owner`. A directory's entries are read as
// DirectoryWalk reads them. Throws the walk's or the change's SystemError ("设置所有者").
void changeOwnerOfTree(const std::string& path, FileOwner owner);

// A directory held by its descriptor (O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK): what is
// done through it reaches this directory whatever is later renamed, moved or linked at the path
// it was opened by. Move-only; one thread at a time.
class HeldDirectory {
 public:
  // Opens the directory at `path`, following links on the way (the customer's folders may be
  // links); fstat must find a directory. Throws SystemError("打开", path, errno), ENOTDIR for
  // anything but a directory.
  static HeldDirectory open(const std::string& path);

  HeldDirectory(HeldDirectory&& other) noexcept;
  HeldDirectory& operator=(HeldDirectory&& other) noexcept;
  ~HeldDirectory();

  // Creates the directory `name` in this one with exactly the permission bits `mode`, whatever
  // the umask, and holds it: mkdirat, then opened without following a link, it must be a
  // directory of this user's, empty, and its mode is set through its own descriptor (fchmod).
  // Whatever stood at `name` before fails the creation with EEXIST; anything but the directory
  // just made found there (another put in its place, a link) fails with EEXIST too. Throws
  // SystemError("创建文件夹", this path + name, errno).
  HeldDirectory createDirectory(const std::string& name, unsigned mode) const;

  // The kind and identity of the entry `name` itself (fstatat, a link not followed). Throws
  // SystemError("读取属性", ...).
  FileStatus statusOf(const std::string& name) const;
  // The held directory's own identity (fstat).
  FileIdentity identity() const;
  // Flushes the directory's entries to disk (fsync). Throws SystemError("写入磁盘", ...).
  void sync() const;

  int descriptor() const { return fd_; }
  // A path by which this process reaches the held directory itself, whatever its name is now
  // (/proc/self/fd/N): for this process's own reads, never for a child's.
  std::string reachedPath() const;
  // The path it was opened or created by, for messages.
  const std::string& openedAs() const { return path_; }

 private:
  HeldDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Atomically exchanges the entry `aName` of `aDirectory` with the entry `bName` of
// `bDirectory` (renameat2 RENAME_EXCHANGE relative to the two descriptors). Returns 0 when they
// traded places, else the errno of the refusal (EXDEV, EINVAL, ENOENT, ...), nothing changed.
int exchange(const HeldDirectory& aDirectory, const std::string& aName, const HeldDirectory& bDirectory,
             const std::string& bName);

// The whole content of a regular file, opened as ReadableFile opens it, read to its end however
// long it is and whatever its size claims (the files of /proc report 0). For files this program
// made itself or whose length is known to be bounded. Throws as ReadableFile does.
std::string readFile(const std::string& path);

// The content of a regular file that holds at most `limit` bytes, opened as ReadableFile opens
// it; nothing when it holds more, of which at most `limit` + 1 bytes were read. For files this
// program did not make, whose size is not to be trusted. Throws as ReadableFile does.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

// Writes `bytes` so that `path` is either the complete new file or unchanged: a temp file in the
// same directory (mkstemp, mode 0600 widened to 0644 less the umask), write, fsync, rename over
// `path`, fsync of the directory. The temp file is removed if any step fails.
void writeFileAtomically(const std::string& path, const std::string& bytes);

// Flushes every regular file and directory of the tree at `path` to disk (links not followed),
// many at once on threads of its own. Each is opened as ReadableFile opens a file (no link
// followed, no waiting on a named pipe) and must be the object the walk looked at, else its
// flush fails ("文件在检查之后被替换"). Throws the walk's SystemError, or the flush's of the entry
// met first in the walk among those that failed; after a failure no further flush is begun.
void syncTree(const std::string& path);

// Flushes one directory's entries to disk (the directory itself, not through a final link).
void syncDirectory(const std::string& path);

// Starts writing the cached contents of every regular file of the tree at `path` to disk and
// returns without waiting for the writes (sync_file_range SYNC_FILE_RANGE_WRITE), so that a
// later syncTree of the tree finds less to write. A hint: it makes nothing durable, and every
// failure (of the walk, of an open, of the call) is ignored, the files concerned left as they
// were. Each object is opened as ReadableFile opens it (no link followed, no waiting) and only
// a regular file is written; the walk follows no link either.
void startWriteback(const std::string& path) noexcept;

// The writeback of a tree that another program is filling, begun while it fills: a thread of
// its own passes over the tree at `path` with startWriteback, again and again (50 ms apart),
// until filled() is called; then one more pass begins, which the files written last are in,
// and the thread ends with it. A hint like startWriteback: nothing is reported. Only the thread
// that made the object uses it.
class BackgroundWriteback {
 public:
  // Throws std::system_error when no thread can be started.
  explicit BackgroundWriteback(std::string path);
  // Calls filled() and wait().
  ~BackgroundWriteback() = default;
  BackgroundWriteback(const BackgroundWriteback&) = delete;
  BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

  // Nothing more comes into the tree: the next pass, begun after this call, is the last.
  void filled() { passes_.requestStop(); }
  // Calls filled() and waits for the last pass to end.
  void wait();

 private:
  BackgroundTask<void> passes_;
};

// What ReadableFile and the openers of untrusted.h refuse to open: a link, anything but the kind
// expected, or an object of that kind other than the one expected. found() is what stands at the
// path. A directory where a file is expected is described by the errno its reading would give
// (EISDIR), the others in words, e.g. 无法读取“/a/Contents/Info.plist”：这不是普通文件。
class RefusedFile : public SystemError {
 public:
  RefusedFile(const std::string& path, FileKind found, FileKind expected = FileKind::regular);
  FileKind found() const { return found_; }

 private:
  FileKind found_;
};

// A regular file open for reading front to back. Whatever stands at the path may be hostile, so
// it is opened without following a final link and without waiting (O_RDONLY | O_NOFOLLOW |
// O_NONBLOCK | O_CLOEXEC: a named pipe does not wait for a writer) and examined before a byte is
// read (fstat). Links in the folders above the path are followed. One thread at a time.
struct Location;

class ReadableFile {
 public:
  // Throws SystemError("读取", path, errno) when the file cannot be opened, RefusedFile when it
  // is a link or not a regular file, or, with `expected`, not the object of that identity.
  explicit ReadableFile(const std::string& path, std::optional<FileIdentity> expected = std::nullopt);
  // The same for the file at `where` (untrusted.h): relative to a directory a walk holds open.
  ReadableFile(const Location& where, std::optional<FileIdentity> expected);
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // Reads at most `capacity` bytes into `buffer`; 0 only at the end of the file. Throws
  // SystemError("读取", path, errno) when the read fails.
  std::size_t read(char* buffer, std::size_t capacity);

  // Advises the kernel that the file is read once, front to back, so that it reads further
  // ahead (posix_fadvise POSIX_FADV_SEQUENTIAL over the whole file). Advice only: where it is
  // not taken, nothing changes and nothing is reported.
  void adviseSequentialReading();

  // Back to the first byte, so that the same object is read again, whatever the path names by
  // now. Throws SystemError("读取", path, errno).
  void rewind();

  // Reads at most `capacity` bytes from `offset` into `buffer` (pread), the reading position
  // left where it is; 0 only at the end of the file. Unlike read(), any number of threads may
  // call it at once. Throws SystemError("读取", path, errno).
  std::size_t readAt(int64_t offset, char* buffer, std::size_t capacity) const;

  // The open object's stamp now (fstat). Throws SystemError("读取", path, errno).
  FileStamp stamp() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A new file that only grows, written line by line, each line with one write so that a program
// killed between two lines leaves whole lines. A kill during a write can still cut it where it
// crosses a page boundary (the kernel copies a write page by page and stops between pages for a
// fatal signal), so a killed program's file may end with the start of a line at a multiple of the
// page size; nothing can make an append of more than one page whole against SIGKILL. One thread
// at a time.
class AppendOnlyFile {
 public:
  // Creates the file, which must not exist yet (O_CREAT | O_EXCL | O_NOFOLLOW), mode 0644 less
  // the umask. Throws SystemError("创建", path, errno).
  explicit AppendOnlyFile(const std::string& path);
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // Appends `bytes` with one write. Throws SystemError("写入", path, errno); a write that was
  // short (a full volume) is taken back and fails with ENOSPC.
  void append(const std::string& bytes);
  // Flushes what was written to disk. Throws SystemError("写入磁盘", path, errno).
  void sync();

 private:
  std::string path_;
  int fd_ = -1;
};

// A file without a name on the file system that holds `directory` (O_TMPFILE, mode 0600):
// nothing else can open it by a path, and it is gone, its room given back, once closed, however
// the program ends. Readable and writable. One thread at a time.
class ScratchFile {
 public:
  // Throws SystemError("创建", directory, errno), EOPNOTSUPP among others where the file system
  // has no such files.
  explicit ScratchFile(const std::string& directory);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Appends all `size` bytes. Throws SystemError("写入", directory, errno).
  void write(const void* data, std::size_t size);
  // Back to the first byte, where a process given descriptor() begins to read.
  void rewind();
  int descriptor() const { return fd_; }

 private:
  std::string directory_;
  int fd_ = -1;
};

// Copies the regular file `from` (opened as ReadableFile opens it: no link, no waiting) to the
// new file `to` (created exclusively without following a link, mode 0600), byte for byte, and
// flushes it to disk. At most `limit` bytes are copied: a file that holds more (it may have
// grown since it was looked at) fails with SystemError("读取", from, EFBIG). Throws the open's,
// read's or write's SystemError; a partial `to` may stay, for the caller to remove.
void copyFile(const std::string& from, const std::string& to, int64_t limit);
// The same from a file already open, from where its reading stands to its end: the copy is of
// the object opened, not of whatever stands at its path now.
void copyFile(ReadableFile& from, const std::string& to, int64_t limit);

// The local time now, as "YYYY-MM-DD HH:MM:SS.mmm".
std::string localTimestamp();

// The current user's home directory: $HOME when set and not empty, else the password database.
std::string homeDirectory();

// Where `path` really is: every symbolic link resolved, "." and ".." taken away, no trailing
// "/". What exists is resolved by realpath; when `path` does not exist (yet), its nearest
// ancestor that does is, and the components below it follow as text (they are not links, being
// absent). A dangling link counts as absent. Throws SystemError ("解析路径") when realpath fails
// for any other reason than an absent component, e.g. a folder that may not be searched.
std::string resolvedPath(const std::string& path);

// The directory that holds the running program's executable (/proc/self/exe).
std::string executableDirectory();

}  // namespace corvane::platform
