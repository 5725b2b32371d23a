#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

// The child's side of runProcess, from fork to exec: only calls that are safe after a fork of a
// process with other threads. A failure before the exec is told to the parent through `report`
// as the errno value, and the child ends.
[[noreturn]] void becomeTool(pid_t parent, int input, int workingDirectory, int output, int report, const char* executable,
                             char* const* argv, char* const* environment) {
  // A signal this process ignores or handles is not the tool's concern.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  // The tool ends with the thread that waits for it: a run that is killed leaves none of its
  // tools behind. Had the parent died before this, the tool would never be told.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int errnum = 0;
  if (::getppid() != parent) {
    errnum = ESRCH;
  } else if ((input >= 0 && ::dup2(input, 0) < 0) || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0 ||
             (workingDirectory >= 0 && ::fchdir(workingDirectory) < 0)) {
    errnum = errno;
  } else {
    // dup2 cleared close-on-exec on the descriptors it made only; every other one closes at exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(executable, argv, environment);
    errnum = errno;
  }
  while (::write(report, &errnum, sizeof errnum) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

ProcessOutput runProcess(const std::string& executable, const std::vector<std::string>& arguments, int input,
                         int workingDirectory) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemError("启动", executable, errno);
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);
  // Stays empty when the exec succeeds (its close-on-exec write end goes with the exec).
  if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemError("启动", executable, errno);
  Descriptor reportRead(ends[0]);
  Descriptor reportWrite(ends[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char* const* environment = toolEnvironment();

  // Every signal is blocked across the fork, so that none reaches the child before its
  // dispositions are the default ones; the child unblocks them just before the exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeTool(parent, input, workingDirectory, writeEnd.get(), reportWrite.get(), executable.c_str(), argv.data(), environment);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw SystemError("启动", executable, forkError);
  // Only the child may hold the write ends, or the reads below would never see end of file.
  writeEnd.close();
  reportWrite.close();

  int startError = 0;
  ssize_t told;
  while ((told = ::read(reportRead.get(), &startError, sizeof startError)) < 0 && errno == EINTR) {
  }
  if (told == static_cast<ssize_t>(sizeof startError)) {
    waitFor(pid, executable);
    throw SystemError("启动", executable, startError);
  }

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

ChildInput::ChildInput(std::string name) : name_(std::move(name)) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw SystemError("创建", name_, errno);
  reading_ = ends[0];
  writing_ = ends[1];
  // One way only: what the child might write to its stdin goes nowhere.
  ::shutdown(reading_, SHUT_WR);
}

ChildInput::~ChildInput() {
  closeWritingEnd();
  closeReadingEnd();
}

void ChildInput::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(writing_, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      const int errnum = errno;
      if (errnum == EINTR) continue;
      throw SystemError("写入", name_, errnum);
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void ChildInput::closeWritingEnd() {
  if (writing_ >= 0) ::close(writing_);
  writing_ = -1;
}

void ChildInput::closeReadingEnd() {
  if (reading_ >= 0) ::close(reading_);
  reading_ = -1;
}

}  // namespace corvane::platform
