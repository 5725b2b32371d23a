// The file manager of this system: every file-system call the engine, the primitives and the
// package source make goes through here. Failures throw SystemError (operation, path, errno),
// with errno copied right after the failing call. Any thread may call these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::platform {

enum class FileKind { directory, regular, symlink, other };

// Whether anything exists at `path`, following a final symbolic link (a dangling link: false).
bool exists(const std::string& path);

// The kind of the object itself (lstat: a final link is not followed). Throws on any failure,
// a missing object included.
FileKind kindOf(const std::string& path);

// Size in bytes of the object at `path` (lstat). Throws on failure.
int64_t fileSize(const std::string& path);

// Whether the current process may write to `path` (access(W_OK)).
bool isWritable(const std::string& path);

// Creates a directory. With `intermediate`, missing ancestors are created too and an existing
// directory counts as success; without it, an existing entry fails with EEXIST. With `mode`,
// the new directory gets exactly those permission bits (mkdir, then chmod, so the umask plays
// no part); without it, the platform's default (0777 less the umask).
void createDirectory(const std::string& path, bool intermediate,
                     std::optional<unsigned> mode = std::nullopt);

// Bytes available to this user on the file system holding `path` (statvfs f_bavail * f_frsize).
int64_t freeSpace(const std::string& path);

// The target text stored in the symbolic link at `path`, exactly as stored.
std::string readLink(const std::string& path);

// Moves `from` to `to` without ever replacing an existing `to` (renameat2 RENAME_NOREPLACE).
void moveNoReplace(const std::string& from, const std::string& to);

// Atomically exchanges the two directory entries (renameat2 RENAME_EXCHANGE). Returns true
// when they traded places, false when nothing changed. errno is not reported.
bool exchange(const std::string& a, const std::string& b);

// The whole content of a file. Throws on failure.
std::string readFile(const std::string& path);

// Writes `bytes` so that `path` is either the complete new file or unchanged: a temp file in the
// same directory (mkstemp, mode 0600 widened to 0644 less the umask), write, fsync, rename over
// `path`, fsync of the directory. The temp file is removed if any step fails.
void writeFileAtomically(const std::string& path, const std::string& bytes);

// Flushes every regular file and directory of the tree at `path` to disk (links not followed).
void syncTree(const std::string& path);

// Flushes one directory's entries to disk.
void syncDirectory(const std::string& path);

// A file open for reading front to back (O_RDONLY | O_CLOEXEC, links followed). Used where a
// file is too large to hold whole. One thread at a time.
class ReadableFile {
 public:
  // Throws SystemError("读取", path, errno) when the file cannot be opened.
  explicit ReadableFile(const std::string& path);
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

 private:
  std::string path_;
  int fd_ = -1;
};

// The current user's home directory: $HOME when set and not empty, else the password database.
std::string homeDirectory();

// The directory that holds the running program's executable (/proc/self/exe).
std::string executableDirectory();

}  // namespace corvane::platform

namespace corvane::platform {

// Where `path` really is: every symbolic link resolved, "." and ".." taken away, no trailing
// "/". What exists is resolved by realpath; when `path` does not exist (yet), its nearest
// ancestor that does is, and the components below it follow as text (they are not links, being
// absent). A dangling link counts as absent. Throws SystemError ("解析路径") when realpath fails
// for any other reason than an absent component, e.g. a folder that may not be searched.
std::string resolvedPath(const std::string& path);

}  // namespace corvane::platform
