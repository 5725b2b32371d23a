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
// before it is opened: the moment a test uses to change the tree under the copy. Called on any
// of the copy's threads, possibly on several at once.
using BeforeOpening = std::function<void(const std::string& source)>;

struct CopyOptions {
  // Threads the regular files are copied on: 0 for one per processor this process may run on
  // (its affinity), at least 4, since a copy waits on the disk and on the file system's locks
  // as much as it computes, and at most 64; 1 for none beyond the caller's, which then copies
  // everything itself, one object after another, in the order of the walk.
  unsigned threads = 0;
  BeforeOpening beforeOpening = {};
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
// devices and sockets are recreated with mknod, which needs root for devices. Holes stay holes:
// a sparse file's copy has the same content and size, and takes no more room than the file.
//
// Special files are recreated from what lstat says, never opened. A regular file or directory
// is opened without blocking and (below `source`) without following a link, and must be the
// very object the walk saw (device and inode): anything else there stops the copy with
// platform::RefusedFile, whose message is a Chinese sentence naming the path. The walk goes by
// descriptor: every entry is looked at and opened through the directory it was listed in, so a
// folder swapped for a link while the copy runs redirects nothing to another place.
//
// The walk runs on the calling thread: it creates each directory as it meets it, and links,
// FIFOs and specials as they come. Regular files are copied on the threads, each with its
// metadata; the files a folder lists one after another go to one thread, in order, so that the
// threads create files in different folders. A directory gets its own metadata once everything
// beneath it is written. A file with several names is created by the walk at its first name, so
// that its other names can be linked to it as the walk meets them.
//
// Stops at the first failure: throws SystemError naming the path and the cause, or CopyRefused
// when the destination lies inside the source. Of several failures, the one thrown is the one
// the copy on one thread would meet first, whatever the number of threads. What was copied
// until then stays, and a file being copied on another thread may stay partly written; the
// copy is complete only when this returns. Keeps no state between calls.
void copyTree(const std::string& source, const std::string& destination,
              const CopyOptions& options = {});

}  // namespace corvane::ditto
