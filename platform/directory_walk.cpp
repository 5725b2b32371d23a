#include "platform/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/path_text.h"
#include "platform/untrusted.h"

namespace corvane::platform {

std::vector<DirectoryEntry> readDirectory(int fd, const std::string& path, const char* operation) {
  // On success the stream owns `fd`, so closedir() releases both; only the failure path closes
  // `fd` itself.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int errnum = errno;
    ::close(fd);
    throw SystemError(operation, path, errnum);
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir() returns null both at the end and on failure; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    dirent* item = ::readdir(dir);
    if (!item) {
      const int errnum = errno;
      ::closedir(dir);
      if (errnum != 0) throw SystemError(operation, path, errnum);
      return entries;
    }
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::move(name), item->d_type});
  }
}

std::vector<DirectoryEntry> readDirectory(const std::string& path, const char* operation) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwLastError(operation, path);
  return readDirectory(fd, path, operation);
}

namespace {

bool isDirectory(int folder, const std::string& name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The directory just opened on `fd` (taken over), held; `path` names it in errors.
std::shared_ptr<const OpenObject> held(int fd, const std::string& path) {
  if (fd < 0) throwLastError("读取文件夹", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int errnum = errno;
    ::close(fd);
    throw SystemError("读取文件夹", path, errnum);
  }
  return std::make_shared<const OpenObject>(fd, st);
}

// The entries of the directory open on `folder`, read through a descriptor of its own so that
// `folder` stays open.
std::vector<DirectoryEntry> entriesOf(const OpenObject& folder, const std::string& path) {
  const int listing = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) throwLastError("读取文件夹", path);
  return readDirectory(listing, path);
}

}  // namespace

struct DirectoryWalk::State {
  struct Level {
    std::string prefix;  // the directory's path followed by "/"
    // Held open while its entries are reported: they are looked at and entered through it.
    std::shared_ptr<const OpenObject> folder;
    // Read whole when the directory is entered.
    std::vector<DirectoryEntry> entries;
    // Index of the entry to report next; equal to entries.size() once the level is used up.
    size_t next = 0;
  };
  std::string rootPrefix;
  std::vector<Level> levels;
  // The object reported last: the folder it was listed in (the last level's), its name and path.
  int lastFolder = -1;
  std::string lastName;
  std::string lastPath;
  // The directory reported last, entered on the following call unless skipped; with the
  // identity status() found, if it was asked.
  bool pending = false;
  std::optional<FileIdentity> pendingIdentity;
  bool ended = false;
};

DirectoryWalk::DirectoryWalk(const std::string& root) : state_(std::make_unique<State>()) {
  const std::string base = withoutTrailingSlashes(root);
  state_->rootPrefix = base == "/" ? base : base + "/";
  std::shared_ptr<const OpenObject> folder =
      held(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), base);
  std::vector<DirectoryEntry> entries = entriesOf(*folder, base);
  state_->levels.push_back({state_->rootPrefix, std::move(folder), std::move(entries), 0});
}

const std::string& DirectoryWalk::rootPrefix() const { return state_->rootPrefix; }

// Defined here because unique_ptr needs the complete State to destroy it.
DirectoryWalk::~DirectoryWalk() = default;

std::optional<std::string> DirectoryWalk::next() {
  State& s = *state_;
  if (s.ended) return std::nullopt;
  if (s.pending) {
    s.pending = false;
    const std::string& path = s.lastPath;
    try {
      std::shared_ptr<const OpenObject> folder = held(
          ::openat(s.lastFolder, s.lastName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
          path);
      if (s.pendingIdentity && folder->identity() != *s.pendingIdentity) {
        throw RefusedFile(path, FileKind::directory, FileKind::directory);
      }
      std::vector<DirectoryEntry> entries = entriesOf(*folder, path);
      s.levels.push_back({path + "/", std::move(folder), std::move(entries), 0});
    } catch (const SystemError& e) {
      error_ = e;
      s.ended = true;
      s.levels.clear();
      return std::nullopt;
    }
  }
  while (!s.levels.empty() && s.levels.back().next == s.levels.back().entries.size()) s.levels.pop_back();
  if (s.levels.empty()) {
    s.ended = true;
    return std::nullopt;
  }
  State::Level& level = s.levels.back();
  const DirectoryEntry& entry = level.entries[level.next++];
  s.lastFolder = level.folder->fd();
  s.lastName = entry.name;
  s.lastPath = level.prefix + entry.name;
  s.pendingIdentity.reset();
  s.pending = isDirectory(level.folder->fd(), entry.name, entry.type);
  return s.lastPath;
}

void DirectoryWalk::skipDescendants() { state_->pending = false; }

bool DirectoryWalk::listedAsDirectory() const { return state_->pending; }

FileStatus DirectoryWalk::status() {
  State& s = *state_;
  struct stat st {};
  if (::fstatat(s.lastFolder, s.lastName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwLastError("读取属性", s.lastPath);
  const FileStatus status{kindOfMode(st.st_mode), identityOf(st), static_cast<int64_t>(st.st_size)};
  // What d_type said may be out of date: only the directory looked at now is entered.
  s.pending = s.pending && status.kind == FileKind::directory;
  if (s.pending) s.pendingIdentity = status.identity;
  return status;
}

const std::shared_ptr<const OpenObject>& DirectoryWalk::listedIn() const { return state_->levels.back().folder; }

const std::string& DirectoryWalk::lastName() const { return state_->lastName; }

std::string DirectoryWalk::readLink() const {
  return linkTextAt(state_->lastFolder, state_->lastName, state_->lastPath);
}

}  // namespace corvane::platform
