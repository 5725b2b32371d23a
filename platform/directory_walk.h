// Reading directories: one directory's entries, and a walk over every object below a root, each
// directory reported before its contents, objects examined without following links. The walk
// goes by descriptor: it holds each directory it lists open while it reports that directory's
// entries, looks at them and descends into them relative to it (fstatat, openat with
// O_DIRECTORY | O_NOFOLLOW), so that a folder swapped for a link while the walk runs cannot
// lead it anywhere else. The walk serves the tree inventory and the tree-wide changes; the
// entries serve every other reader of directories.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/system_error.h"
#include "platform/file_system.h"

namespace corvane::platform {

class OpenObject;

// One name in a directory and the kind the file system gave with it: a d_type value (DT_DIR,
// DT_REG, DT_LNK, ...), DT_UNKNOWN when it did not say, as some file systems never do.
struct DirectoryEntry {
  std::string name;
  unsigned char type = 0;
};

// The entries of the directory open on `fd`, "." and ".." left out, in the order the file
// system gives them. Takes `fd` over: it is closed when this returns or throws. Throws
// SystemError(operation, path, errno), `path` naming the directory. Any thread.
std::vector<DirectoryEntry> readDirectory(int fd, const std::string& path,
                                          const char* operation = "读取文件夹");

// The same for the directory at `path`, opened without following a final link: a link there,
// or anything but a directory, fails with ENOTDIR.
std::vector<DirectoryEntry> readDirectory(const std::string& path,
                                          const char* operation = "读取文件夹");

class DirectoryWalk {
 public:
  // Opens the root for walking. Throws SystemError when the root cannot be opened.
  explicit DirectoryWalk(const std::string& root);
  ~DirectoryWalk();
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;

  // The next object's full path, or nothing at the end. The first error met while reading a
  // directory ends the walk; it is then available from error(). A directory is entered, on the
  // following call, by its name in the directory it was listed in; when status() described it,
  // only if it is still that directory (else RefusedFile ends the walk).
  std::optional<std::string> next();

  // Do not descend below the object that next() reported last.
  void skipDescendants();

  // Whether the walk takes the object next() reported last for a directory, by the kind its
  // folder's listing gave (looked at only where the file system gave none), so that a caller
  // that wants only directories need look at nothing else. The walk enters it on the following
  // call unless skipDescendants() or status() says otherwise.
  bool listedAsDirectory() const;

  // What lstat says now of the object next() reported last, looked at in the directory it was
  // listed in. Throws SystemError("读取属性", path, errno), a vanished object included.
  FileStatus status();

  // The text of the link next() reported last, read in the directory it was listed in. Throws
  // SystemError("读取链接", path, errno).
  std::string readLink() const;

  // The directory the object next() reported last was listed in, open for as long as the
  // caller holds it, and the object's name there: what a caller opens the object through.
  const std::shared_ptr<const OpenObject>& listedIn() const;
  const std::string& lastName() const;

  const std::optional<SystemError>& error() const { return error_; }

  // What every reported path begins with: the root's path and one "/" (the root given with
  // any trailing "/" removed), so that a caller can form paths relative to the root.
  const std::string& rootPrefix() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<SystemError> error_;
};

}  // namespace corvane::platform
