// Starting a child process and capturing what it prints.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::platform {

struct ProcessOutput {
  std::string bytes;  // stdout and stderr together, in the order the child wrote them
  int status = 0;     // exit code, or the signal number when the child was killed
};

// Runs `executable` with exactly `arguments` (argv[0] is the executable's path), stdin (unless
// `input` names a descriptor, which becomes the child's fd 0, its offset shared) and working
// directory (unless `workingDirectory` names one) inherited, and an environment of this program's own instead of the caller's:
// PATH=/usr/bin:/bin:/usr/sbin:/sbin, LC_ALL=C.UTF-8 and HOME (homeDirectory() as the first run
// found it), nothing else. So no variable of whoever started the program (TAR_OPTIONS, GZIP, a
// locale, PATH) changes what a tool does, and tools print file names as UTF-8. Every signal
// starts at its default action, unblocked. One pipe (O_CLOEXEC) is dup2'd onto the child's fd 1
// and fd 2; the parent closes its write end right after the start, reads to EOF, then waits.
// The child is killed (SIGKILL) if the calling thread ends first, as when the program is killed:
// no tool outlives the run that started it. Throws SystemError("启动", executable, errno) when
// the program cannot be started. With `workingDirectory` (a directory's descriptor), the child
// starts in that very directory (fchdir), whatever its name is by then, so that relative paths
// given to it reach what the caller holds. Blocks the calling thread; any thread may call it.
ProcessOutput runProcess(const std::string& executable, const std::vector<std::string>& arguments, int input = -1,
                         int workingDirectory = -1);

// What a child reads on its stdin (runProcess's `input` = readingEnd()) while a thread of this
// process writes it: a connected pair of stream sockets, both ends O_CLOEXEC, so that the child
// holds only the reading end and sees the end of its input once the writing end is closed.
// Writes never raise SIGPIPE: once the reading end is closed here and in the child, they fail
// with EPIPE, so that a writer blocked on a child that stopped reading is released by
// closeReadingEnd(). `name` is what failures name ("创建", "写入"). The writing end belongs to
// one thread, the reading end to another.
class ChildInput {
 public:
  // Throws SystemError("创建", name, errno).
  explicit ChildInput(std::string name);
  ~ChildInput();
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;

  int readingEnd() const { return reading_; }
  // Writes all `size` bytes. Throws SystemError("写入", name, errno).
  void write(const char* data, std::size_t size);
  void closeWritingEnd();
  void closeReadingEnd();

 private:
  std::string name_;
  int reading_ = -1;
  int writing_ = -1;
};

}  // namespace corvane::platform
