/*
 * Inspects what repairs left on a machine and appends a Violation to the caller's list for what is
 * broken, so that one pass can report several problems. The checks share nothing but that list and
 * can run in any order, yet they look at live files and locks, so they belong after the runs have
 * ended. The seal is judged by an external tool, the rest by direct file system calls, some of
 * which throw instead of adding a violation.
 */
#include "tests/support/machine_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "platform/process.h"
#include "tests/support/temp_tree.h"

namespace fs = std::filesystem;

namespace corvane::test {

bool beginsTimedLine(const std::string& piece) {
  // A '0' here accepts any digit, other characters only themselves. The comparison stops at the
  // shorter text: "2026-1" passes, "2026/1" fails at index 4, and what follows the 25th character
  // is not looked at.
  const std::string_view form = "0000-00-00 00:00:00.000  ";
  if (piece.empty()) return false;
  for (std::size_t i = 0; i < piece.size() && i < form.size(); ++i) {
    const bool digit = piece[i] >= '0' && piece[i] <= '9';
    if (form[i] == '0' ? !digit : piece[i] != form[i]) return false;
  }
  return true;
}

bool isRealDirectory(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string bundleProcesses() {
  std::string found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Entries without a readable exe link, such as /proc/meminfo, set the error code and are
    // passed over.
    const std::string program = fs::read_symlink(entry.path() / "exe", ec).string();
    if (!ec && program.find(".app/") != std::string::npos)
      found += "\n      process " + entry.path().filename().string() + ": " + program;
  }
  return found.empty() ? "" : "\n    processes running from a bundle:" + found;
}

void checkSealVerifies(const std::string& bundle, std::vector<Violation>& found) {
  const platform::ProcessOutput verify = platform::runProcess(std::string(CORVANE_TEST_TOOL_DIR) + "/codesign",
                                                              {"--verify", "--deep", "--strict", bundle});
  if (verify.status != 0) found.push_back({"seal of the installed bundle verifies", "codesign --verify: " + verify.bytes});
}

void checkStagingDirectories(const std::vector<std::string>& staging, int runs,
                             const std::vector<std::string>& allowed, std::vector<Violation>& found) {
  if (static_cast<int>(staging.size()) > runs)
    found.push_back({"nothing written elsewhere", std::to_string(staging.size()) + " staging directories after " +
                                                      std::to_string(runs) + " runs"});
  for (const std::string& directory : staging) {
    if (!isRealDirectory(directory)) {
      found.push_back({"nothing written elsewhere", directory + " is not a directory"});
      // Listing this path would follow a link, or throw if nothing is there.
      continue;
    }
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
        found.push_back({"nothing written elsewhere", directory + " holds " + name});
    }
  }
}

void checkLogsEndWhole(const std::vector<std::string>& backupDirectories, std::vector<Violation>& found) {
  const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::string& backup : backupDirectories) {
    const std::string log = backup + "/repair.log";
    if (!fs::exists(log)) continue;
    const std::string text = readFile(log);
    if (text.empty() || text.back() == '\n') continue;
    // Without any newline, rfind gives npos, and npos + 1 wraps to 0: the whole text is the tail.
    const std::string tail = text.substr(text.rfind('\n') + 1);
    // With 4096-byte pages, 8192 bytes ending in "2026-12" pass; the same tail at 8200 bytes, or
    // "abc" at 8192, is reported.
    if (text.size() % pageSize == 0 && beginsTimedLine(tail)) continue;
    found.push_back({"the run's log ends with a whole line",
                     log + " (" + std::to_string(text.size()) + " bytes) ends with: " + tail});
  }
}

void checkLockFree(const std::string& lockFile, std::vector<Violation>& found) {
  // O_NOFOLLOW turns a link in the lock's place into a violation, and O_NONBLOCK keeps a FIFO
  // there from blocking the open.
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      found.push_back({"the lock is free afterwards", lockFile + " cannot be opened: " + std::strerror(errno)});
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    found.push_back({"the lock is free afterwards", lockFile + " is still locked: " + std::strerror(errno)});
  ::close(fd);
}

}  // namespace corvane::test
