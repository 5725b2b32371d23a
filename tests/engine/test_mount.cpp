#include "tests/engine/test_mount.h"

#include "platform/process.h"
#include "tests/engine/customer_machine.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {
namespace {

bool isMountPoint(const std::string& path) { return shell("mountpoint -q " + shellQuoted(path)) == 0; }

}  // namespace

TestMount::TestMount(const std::string& path, const std::string& command) : path_(path) {
  if (!runningAsRoot()) {
    why_ = "mounting a file system needs root";
    return;
  }
  const platform::ProcessOutput output = platform::runProcess("/bin/sh", {"-c", command});
  mounted_ = output.status == 0 && isMountPoint(path);
  if (!mounted_) why_ = "cannot mount here (" + command + "): " + output.bytes;
}

TestMount::~TestMount() {
  // A command of several mounts may have stacked more than one before it failed.
  for (int attempt = 0; attempt < 8 && isMountPoint(path_); ++attempt) {
    if (shell("umount " + shellQuoted(path_) + " 2>/dev/null") != 0) shell("umount -l " + shellQuoted(path_));
  }
}

std::string tmpfsCommand(const std::string& path, const std::string& size) {
  return "mount -t tmpfs -o size=" + size + ",mode=0755 tmpfs " + shellQuoted(path);
}

}  // namespace corvane::test
