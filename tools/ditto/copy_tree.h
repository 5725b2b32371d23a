// Copying a tree with its metadata, the way the repair copies a bundle and a data directory.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace corvane::ditto {

// A copy this tool refuses on principle (the destination lies inside the source).
class CopyRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with the path of each source file and directory after the walk has looked at it and
// before it is opened: the moment a test uses to change the tree under the copy.
using BeforeOpening = std::function<void(const std::string& source)>;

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
// devices and sockets are recreated with mknod, which needs root for devices. Holes stay holes:
// a sparse file's copy has the same content and size, and takes no more room than the file.
//
// Special files are recreated from what lstat says, never opened. A regular file or directory
// is opened without blocking and (below `source`) without following a link, and must be the
// very object the walk saw (device and inode): anything else there stops the copy with
// tools::UnexpectedObject, whose message is a Chinese sentence naming the path.
//
// Stops at the first failure: throws SystemError naming the path and the cause, or CopyRefused
// when the destination lies inside the source. What was copied until then stays. Runs on the
// calling thread; keeps no state between calls.
void copyTree(const std::string& source, const std::string& destination,
              const BeforeOpening& beforeOpening = {});

}  // namespace corvane::ditto
