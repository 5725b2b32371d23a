#include "tests/support/killed_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/engine/customer_machine.h"

extern char** environ;

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// A live (not yet reaped, not a zombie) process of a process group, and the program it runs.
struct Member {
  pid_t pid;
  std::string program;
};

std::vector<Member> liveMembers(pid_t group) {
  std::vector<Member> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(entry.path() / "stat");
    std::string stat;
    std::getline(statFile, stat);
    // pid (comm) state ppid pgrp ...: comm may hold anything, so the fields count from its end.
    const std::size_t comm = stat.rfind(')');
    if (comm == std::string::npos) continue;
    std::istringstream fields(stat.substr(comm + 1));
    char state = 0;
    long parent = 0, processGroup = 0;
    fields >> state >> parent >> processGroup;
    if (processGroup != group || state == 'Z') continue;
    members.push_back({static_cast<pid_t>(std::stol(name)), std::filesystem::read_symlink(entry.path() / "exe", ec)});
  }
  return members;
}

bool holdsOpen(pid_t pid, const std::string& file) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (std::filesystem::read_symlink(entry.path(), ec) == file) return true;
  return false;
}

// The tools left by a driver killed alone that hold `lockFile` open. A child between its spawn
// and its exec still runs the driver's program and shares all of its open files until the
// exec closes them, so the check waits for those first; a holder is one that still holds the
// file a moment later.
std::vector<std::string> lockHolders(pid_t group, const std::string& lockFile) {
  const std::string driver = buildPath("bin/repair-driver");
  const auto spawning = [&] {
    for (const Member& member : liveMembers(group))
      if (member.program == driver) return true;
    return false;
  };
  for (const Clock::time_point limit = Clock::now() + std::chrono::seconds(1); spawning() && Clock::now() < limit;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<Member> holding;
  for (const Member& member : liveMembers(group))
    if (holdsOpen(member.pid, lockFile)) holding.push_back(member);
  if (holding.empty()) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> holders;
  for (const Member& member : holding)
    if (holdsOpen(member.pid, lockFile)) holders.push_back(member.program + " (" + std::to_string(member.pid) + ")");
  return holders;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  return status;
}

// Reaps every process left in `group` (the driver's orphans, adopted by this process) until
// none is left, and returns how many there were.
int reapGroup(pid_t group) {
  int reaped = 0;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-group, &status, 0);
    if (pid > 0) {
      ++reaped;
    } else if (errno != EINTR) {
      if (errno == ECHILD) return reaped;
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
  }
}

// The driver's stdout and stderr, split into lines as they arrive.
class LineReader {
 public:
  // Appends what `bytes` completes to `lines`; returns the index of the first new line.
  std::size_t add(const char* bytes, std::size_t size, std::vector<std::string>& lines) {
    const std::size_t first = lines.size();
    pending_.append(bytes, size);
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return first;
  }
  void finish(std::vector<std::string>& lines) {
    if (!pending_.empty()) lines.push_back(pending_);
    pending_.clear();
  }

 private:
  std::string pending_;
};

pid_t spawnInOwnGroup(const std::vector<std::string>& arguments, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, output, 2);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string driver = buildPath("bin/repair-driver");
  std::vector<char*> argv = {const_cast<char*>(driver.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, driver.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + driver + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

void adoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    throw std::runtime_error(std::string("PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno));
}

const char* scopeName(KillScope scope) { return scope == KillScope::group ? "group" : "driver alone"; }

KilledRun runAndKill(const std::vector<std::string>& arguments, const KillTrigger& trigger, KillScope scope,
                     const std::string& lockFile, std::chrono::seconds limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  try {
    pid = spawnInOwnGroup(arguments, ends[1]);
  } catch (...) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw;
  }
  ::close(ends[1]);
  const int output = ends[0];

  KilledRun run;
  LineReader reader;
  const std::optional<Clock::time_point> killAt =
      trigger.after ? std::optional(start + *trigger.after) : std::nullopt;
  const Clock::time_point giveUp = start + limit;
  bool fired = false;
  const auto fire = [&](bool hung) {
    ::kill(scope == KillScope::group || hung ? -pid : pid, SIGKILL);
    fired = true;
    run.hung = hung;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  };

  // Until the kill: lines are matched as they come, and the wait for more ends at the kill time.
  char chunk[65536];
  bool ended = false;
  while (!fired && !ended) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = killAt && *killAt < giveUp ? *killAt : giveUp;
    if (now >= until) {
      fire(now >= giveUp);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd waiting{output, POLLIN, 0};
    const int ready = ::ppoll(&waiting, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("ppoll: ") + std::strerror(errno));
    if (ready <= 0) continue;
    const ssize_t got = ::read(output, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    for (std::size_t i = reader.add(chunk, static_cast<std::size_t>(got), run.lines); i < run.lines.size(); ++i) {
      if (trigger.line && trigger.line(run.lines[i])) {
        fire(false);
        break;
      }
    }
  }
  if (!fired) run.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const int status = waitFor(pid);
  run.killed = fired && !run.hung && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  // The driver's tools must not hold its lock: checked while they still run.
  if (scope == KillScope::driverOnly && run.killed) run.lockHolders = lockHolders(pid, lockFile);

  // What the driver printed before it died, to its last byte: no one else holds the pipe.
  for (;;) {
    const ssize_t got = ::read(output, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reader.add(chunk, static_cast<std::size_t>(got), run.lines);
  }
  reader.finish(run.lines);
  ::close(output);
  run.orphans = reapGroup(pid);
  return run;
}

}  // namespace corvane::test
