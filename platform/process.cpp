#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"
#include "platform/file_system.h"

namespace corvane::platform {

namespace {

// Owns one descriptor so that every way out of runProcess closes it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The environment of every child, built on the first run (the home directory does not change
// while the program runs); thread-safe as a function-local static.
class ToolEnvironment {
 public:
  ToolEnvironment()
      : variables_{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C.UTF-8", "HOME=" + homeDirectory()} {
    for (std::string& variable : variables_) pointers_.push_back(variable.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> variables_;
  std::vector<char*> pointers_;
};

char* const* toolEnvironment() {
  static const ToolEnvironment environment;
  return environment.get();
}

int waitFor(pid_t pid, const std::string& executable) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    int errnum = errno;
    if (errnum != EINTR) throw SystemError("等待程序结束", executable, errnum);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return status;
}

}  // namespace

ProcessOutput runProcess(const std::string& executable, const std::vector<std::string>& arguments) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemError("启动", executable, errno);
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);

  SpawnSetup setup;
  // dup2 clears close-on-exec on the copies, so the child keeps exactly fd 1 and fd 2 of the
  // pipe; the originals close at exec.
  for (int target : {1, 2}) {
    int rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), target);
    if (rc != 0) throw SystemError("启动", executable, rc);
  }
  // A signal this process ignores or blocks (a worker thread's mask) is not the tool's concern.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  char* const* environment = toolEnvironment();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environment);
  if (rc != 0) throw SystemError("启动", executable, rc);
  // Only the child may hold the write end, or the read below would never see end of file.
  writeEnd.close();

  ProcessOutput output;
  char chunk[65536];
  int readError = 0;
  for (;;) {
    ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
    int errnum = errno;
    if (got > 0) {
      output.bytes.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) break;
    if (errnum == EINTR) continue;
    readError = errnum;
    break;
  }
  readEnd.close();
  // The child is reaped whatever happened to the read, so that it never stays a zombie.
  output.status = waitFor(pid, executable);
  if (readError != 0) throw SystemError("读取输出", executable, readError);
  return output;
}

}  // namespace corvane::platform
