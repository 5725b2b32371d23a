// Real trees in temp directories for tests.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction
// (write bits are restored first so that read-only fixtures can go too).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, creating missing parent directories.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);
void makeSymlink(const std::string& target, const std::string& linkPath);
// Writes an executable /bin/sh script at `path` and returns the path.
std::string writeScript(const std::string& path, const std::string& body);

// The exit status of `/bin/sh -c command`.
int shell(const std::string& command);

// Whether the tests run as root (some permission fixtures mean nothing to root).
bool runningAsRoot();

// A text representation of the whole tree below `root` (paths, kinds, modes, link targets and
// contents' digests), for comparing a tree before and after an operation. Each path of
// `omitted` (below `root`, spelled as the walk reaches it: root + "/" + relative) is left out
// with everything below it.
std::string treeSnapshot(const std::string& root, const std::vector<std::string>& omitted = {});

// The lines of `before` missing from `after` and the lines new in `after` (a few of each, each
// on a line of its own marked "-" or "+"): empty when the two snapshots agree.
std::string treeDifference(const std::string& before, const std::string& after);

}  // namespace corvane::test
