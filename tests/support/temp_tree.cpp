/*
 * Builds, reads and compares real file trees for tests. A TempDir owns the folder in which
 * fixtures are made; treeSnapshot turns a tree into sorted text lines, and treeDifference compares
 * two such texts without touching the disk. A test therefore takes one snapshot before the
 * operation and one after it, while the tree still exists.
 */
#include "tests/support/temp_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace corvane::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, hence the writable,
  // null-terminated copy of the pattern below.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Removing entries takes write and search permission on their folder. Links are left out
    // because chmod follows them and could change a folder outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  // The walk does not yield its own root, so the root needs a chmod of its own before the second
  // pass can enter it.
  chmod(path_.c_str(), 0700);
  // A second pass reaches directories that were unreadable during the first.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  // The error_code overload reports a failed removal without throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

void makeDirs(const std::string& path) { fs::create_directories(path); }

void writeFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // An existing file is truncated, not replaced: it keeps its inode and mode, and a link at this
  // path is written through.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void makeSymlink(const std::string& target, const std::string& linkPath) {
  fs::path p(linkPath);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  fs::create_symlink(target, linkPath);
}

std::string writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool runningAsRoot() { return geteuid() == 0; }

namespace {
uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  // Going through unsigned char keeps bytes above 127 from being sign-extended. The product wraps
  // modulo 2^64, and the order of the bytes matters.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}
}  // namespace

std::string treeSnapshot(const std::string& root, const std::vector<std::string>& omitted) {
  std::ostringstream out;
  struct stat st {};
  // A missing root gives a text of its own, so that creating or deleting the whole tree shows up
  // as a difference.
  if (lstat(root.c_str(), &st) != 0) return "<missing>\n";
  std::vector<std::string> lines;
  auto describe = [&](const fs::path& p, const std::string& rel) {
    struct stat s {};
    if (lstat(p.c_str(), &s) != 0) {
      lines.push_back(rel + " <unreadable>");
      return;
    }
    std::ostringstream line;
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the permissions.
    line << rel << " mode=" << std::oct << (s.st_mode & 07777) << std::dec;
    if (S_ISLNK(s.st_mode)) {
      line << " link=" << fs::read_symlink(p).string();
    } else if (S_ISREG(s.st_mode)) {
      // The modification time is recorded too, so rewriting a file with the same bytes normally
      // still counts as a change. Owners, and the times of folders and links, are not recorded. A
      // file that cannot be read makes readFile throw, which ends the snapshot.
      line << " size=" << s.st_size << " mtime=" << s.st_mtim.tv_sec << "." << s.st_mtim.tv_nsec
           << " content=" << std::hex << fnv1a(readFile(p.string()));
    } else if (S_ISDIR(s.st_mode)) {
      line << " dir";
    } else {
      line << " special";
    }
    lines.push_back(line.str());
  };
  describe(root, ".");
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (std::find(omitted.begin(), omitted.end(), it->path().string()) != omitted.end()) {
        // Must come before the loop's increment, which would otherwise descend into the omitted
        // folder. With root "/t/a", the omitted path is spelled "/t/a/b", not "b".
        it.disable_recursion_pending();
        continue;
      }
      describe(it->path(), it->path().lexically_relative(root).string());
    }
  }
  // Directory order is unspecified; sorting makes equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  for (auto& l : lines) out << l << "\n";
  return out.str();
}

std::string treeDifference(const std::string& before, const std::string& after) {
  const auto lines = [](const std::string& text) {
    // A multiset keeps repeated lines, so a change in their number is noticed, and its sorted
    // order is what set_difference requires. A changed file appears twice: its old line under "-",
    // its new one under "+".
    std::multiset<std::string> set;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) set.insert(line);
    return set;
  };
  const std::multiset<std::string> a = lines(before), b = lines(after);
  std::vector<std::string> gone, added;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
  std::ostringstream out;
  const auto list = [&out](const char* label, const std::vector<std::string>& items) {
    // Eight items print as six lines and then "... (8 in all)".
    for (std::size_t i = 0; i < items.size() && i < 6; ++i) out << "\n      " << label << " " << items[i];
    if (items.size() > 6) out << "\n      " << label << " ... (" << items.size() << " in all)";
  };
  list("-", gone);
  list("+", added);
  return out.str();
}

}  // namespace corvane::test
