/*
 * Turns directory streams into vectors of entries and steps through a tree depth first with an
 * explicit stack instead of recursion. Each call to next() first enters the directory left in
 * `pending`, then drops exhausted levels and takes one entry from the top one. Because entering is
 * put off by one call, skipDescendants() can cancel it by clearing `pending`, so it has to come
 * before the following next().
 */
#include "platform/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/path_text.h"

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

// Costs an lstat only for DT_UNKNOWN; if that fails, the object counts as no directory and is
// reported but not entered.
bool isDirectory(const std::string& path, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct DirectoryWalk::State {
  struct Level {
    std::string prefix;  // the directory's path followed by "/"
    // Read whole, so that the walk holds one descriptor at a time however deep the tree is;
    // read without following a link, so that a directory that became one is not entered.
    std::vector<DirectoryEntry> entries;
    // Index of the entry to report next; equal to entries.size() once the level is used up.
    size_t next = 0;
  };
  std::string rootPrefix;
  std::vector<Level> levels;
  // The directory reported last, entered on the following call unless skipped.
  std::optional<std::string> pending;
  bool ended = false;
};

DirectoryWalk::DirectoryWalk(const std::string& root) : state_(std::make_unique<State>()) {
  const std::string base = withoutTrailingSlashes(root);
  // "/" already ends in a slash; adding another would report "//etc" instead of "/etc".
  state_->rootPrefix = base == "/" ? base : base + "/";
  state_->levels.push_back({state_->rootPrefix, readDirectory(base), 0});
}

const std::string& DirectoryWalk::rootPrefix() const { return state_->rootPrefix; }

// Defined here because unique_ptr needs the complete State to destroy it.
DirectoryWalk::~DirectoryWalk() = default;

std::optional<std::string> DirectoryWalk::next() {
  State& s = *state_;
  if (s.ended) return std::nullopt;
  if (s.pending) {
    std::string directory = std::move(*s.pending);
    s.pending.reset();
    try {
      std::vector<DirectoryEntry> entries = readDirectory(directory);
      s.levels.push_back({directory + "/", std::move(entries), 0});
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
  std::string path = level.prefix + entry.name;
  // With /r holding directory a (containing x) and file b, in that order, calls give /r/a, /r/a/x,
  // /r/b; a skip after /r/a goes straight to /r/b.
  if (isDirectory(path, entry.type)) s.pending = path;
  return path;
}

void DirectoryWalk::skipDescendants() { state_->pending.reset(); }

}  // namespace corvane::platform
