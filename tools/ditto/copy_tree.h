// Copying a tree with its metadata, the way the repair copies a bundle and a data directory.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::ditto {

// A copy this tool refuses on principle (the destination lies inside the source).
class CopyRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Copies `source` to `destination`. `source` itself is followed when it is a link; below it
// nothing is: links are copied as links with their exact text. A directory's contents are
// merged into `destination`, which is created when missing, its missing parents too; any other
// source becomes the file `destination`. Existing non-directories in the way are replaced; a
// directory is never replaced by a non-directory nor the other way round.
//
// Every copy keeps the permission bits (set-id and sticky bits included), access and
// modification times (also of links, and of directories after their contents are in place),
// extended attributes where both file systems hold them, and, when the process runs as root,
// owner and group. Hard links among the copied files stay hard links. FIFOs are recreated;
// devices and sockets are recreated with mknod, which needs root for devices.
//
// Stops at the first failure: throws SystemError naming the path and the cause, or CopyRefused
// when the destination lies inside the source. What was copied until then stays. Runs on the
// calling thread; keeps no state between calls.
void copyTree(const std::string& source, const std::string& destination);

}  // namespace corvane::ditto
