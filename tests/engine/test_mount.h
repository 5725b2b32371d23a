// A file system mounted over a directory for one test, for the failures that only a real volume
// shows: a full disk, a read-only mount, a file system without an atomic exchange.
#pragma once

#include <string>

namespace corvane::test {

// Mounting needs root. For a user who is not, runs the current test again, alone, in a new
// user and mount namespace (unshare -Urm) where that user is root and a tmpfs, a bind mount
// and (where FUSE allows it) bindfs can be mounted; the child's failures become this test's
// failures, its skip this test's skip. True when this process must not run the test itself:
// the caller then returns at once. As root, or inside that namespace, false.
bool ranAsRootOfAMountNamespace();

class TestMount {
 public:
  // Runs the /bin/sh `command`, which mounts something on the existing directory `path`.
  // Mounting needs root (see ranAsRootOfAMountNamespace): without it nothing is run. Whether it
  // worked: mounted(), else why().
  TestMount(const std::string& path, const std::string& command);
  // Unmounts whatever is mounted on `path`, however far the command got: lazily when busy.
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why nothing is mounted, for the test's skip message.
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// The command that mounts a tmpfs of `size` (as mount's size= option takes it) on `path`.
std::string tmpfsCommand(const std::string& path, const std::string& size);

}  // namespace corvane::test
