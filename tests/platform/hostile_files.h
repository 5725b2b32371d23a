// Hostile objects where the program expects a file it did not create, and the child process
// that runs a call which might hang or grow without bound, so that such a call fails its test
// instead of hanging the suite or exhausting the machine's memory.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane::test {

// Runs `body` in a forked child and returns what it returns, or a text saying how the child
// failed: what it threw, or how it ended abnormally ("timed out" after the SIGALRM of `body`'s
// own alarm()). The parent's threads do not exist in the child.
inline std::string inChildProcess(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("the child failed: ") + e.what();
    }
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + sent, text.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return text + "\ntimed out";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nthe child ended abnormally";
  return text;
}

// `body` in a child that is ended after `seconds` and, outside the sanitizers' builds (whose
// shadow memory needs a vast address space), may not grow beyond 2 GiB: a read that does not
// end fails as "timed out" or as the child's std::bad_alloc.
inline std::string withinSeconds(unsigned seconds, const std::function<std::string()>& body) {
  return inChildProcess([&] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit memory{rlim_t{2} << 30, rlim_t{2} << 30};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    ::alarm(seconds);
    return body();
  });
}

// Runs `body` as a user without privileges and returns what it returns. As root (who opens any
// file and folder) that is a child process that has become "nobody"; otherwise this process.
// What `body` reaches must be open to others.
inline std::string withoutPrivileges(const std::function<std::string()>& body) {
  if (!test::runningAsRoot()) return body();
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody to run as");
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  return inChildProcess([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return std::string("cannot become nobody");
    return body();
  });
}

// One hostile object to put where a file is expected.
struct HostileFile {
  const char* name;
  // Makes the object at `path`.
  void (*make)(const std::string& path);
};

inline void makeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed: " + path);
}

// A regular file of `size` bytes that occupies no blocks: its size claims what it would cost
// to read it whole.
inline void makeSparseFile(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot make sparse file: " + path);
  ::close(fd);
}

// A named pipe (opening it for reading waits for a writer), links to endless and empty devices,
// a dangling link: none of them is a regular file.
inline const HostileFile fifo{"a named pipe", makeFifo};
inline const HostileFile linkToZero{"a link to /dev/zero", [](const std::string& p) { makeSymlink("/dev/zero", p); }};
inline const HostileFile linkToNull{"a link to /dev/null", [](const std::string& p) { makeSymlink("/dev/null", p); }};
inline const HostileFile danglingLink{"a dangling link", [](const std::string& p) { makeSymlink("nowhere", p); }};
// Regular, but 3 GiB long.
inline const HostileFile sparse3GiB{"a 3 GiB sparse file",
                                    [](const std::string& p) { makeSparseFile(p, int64_t{3} << 30); }};

// A hostile object where a file is read, and the words of its refusal: "SystemError:
// 无法读取“<path>”：<cause>。"
struct Refusal {
  HostileFile file;
  std::string cause;
};

// What every read of a file that may be hostile refuses at once.
inline const std::vector<Refusal> refusedReads = {
    {fifo, "这不是普通文件"},
    {linkToZero, "这是一个符号链接"},
    {linkToNull, "这是一个符号链接"},
    {danglingLink, "这是一个符号链接"},
};

// Makes each row's object at `dir`/<its index>`inside` and expects `read` of `dir`/<its index>
// to be refused in the object's words within 5 seconds. With `inside` (such as
// "/Contents/Info.plist"), <its index> is a folder holding the object.
inline void expectRefused(const std::string& dir, const std::vector<Refusal>& rows,
                          const std::function<void(const std::string& path)>& read,
                          const std::string& inside = "") {
  for (size_t i = 0; i < rows.size(); ++i) {
    const Refusal& row = rows[i];
    const std::string path = dir + "/" + std::to_string(i);
    const std::string object = path + inside;
    if (!inside.empty()) makeDirs(parentDirectory(object));
    row.file.make(object);
    EXPECT_EQ(withinSeconds(5, [&] { return failureOf([&] { read(path); }); }),
              "SystemError: 无法读取“" + object + "”：" + row.cause + "。")
        << row.file.name;
  }
}

}  // namespace corvane::test
