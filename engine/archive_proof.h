// The update archive proved (its size and SHA-256) and held open by the descriptor that read it,
// so that staging lists and extracts exactly the bytes proved: their tar stream decompressed
// once, after the proof, from that descriptor, or that descriptor read again on tar's stdin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/background_task.h"
#include "package/package.h"
#include "platform/file_system.h"

namespace corvane {

// An archive that passed verifyPackage's check, and what proving it gave besides.
struct ProvedArchive {
  // The descriptor the proof read: the object proved, whatever the path names by now.
  std::unique_ptr<platform::ReadableFile> file;
  // The archive's whole tar stream in a scratch file, decompressed from bytes proved, or
  // nothing: then staging reads `file` again, through gunzip.
  std::unique_ptr<platform::ScratchFile> tar;
  std::string account;  // the run log's sentence on what became of the stream
  // The digest of each piece of the bytes proved, which the decompression's read is held to.
  ArchivePieces pieces;
  // The object as the proof found it before it read a byte (unchangedSinceProof).
  ProofStamp stamp;
};

// Proves `archive` (openVerifiedPackage, which also takes its pieces' digests and its stamp:
// nothing is decompressed before the verdict), then reads the same descriptor again, piece by
// piece, each piece proved before it is decompressed (decompressVerifiedPackage), to keep its
// tar stream in a scratch file in `directory` when the stream is sound, at most `room` bytes
// long and written whole. A file system without scratch files, a damaged stream, a longer one or
// a failed write only cost the kept stream; an archive written since its proof fails as a
// rejected one. Once `stop` is requested the reads end with PackageCheckStopped.
ProvedArchive proveKeepingTar(const Package& package, const std::string& archive, const std::string& directory,
                              int64_t room, std::stop_token stop = {});

// proveKeepingTar in its two steps: the proof, then the kept stream.
ProvedArchive proveArchive(const Package& package, const std::string& archive, std::stop_token stop = {});
void keepTar(const Package& package, ProvedArchive& proved, const std::string& directory, int64_t room,
             std::stop_token stop = {});

// How long before its proof began an archive must have last been changed for its stamp to tell
// a later write: a write sets the times to the file system's clock, which runs in ticks (a few
// milliseconds, up to two seconds on some file systems), so a write in the tick of the last
// change before the proof could leave the stamp as it was.
inline constexpr std::chrono::nanoseconds settledBeforeProof = std::chrono::seconds(2);

// Whether the archive proved is, by every sign the system keeps, still what its proof read: the
// descriptor's object has the stamp the proof found before its first byte (size, times of the
// last write and of the last change), that change lay `settled` or more before the proof began,
// and `archive` still names that object (device and inode). Reads no byte of the archive.
//
// A write() or truncate() through any descriptor, a rename over the path and a change of the
// file's times all show. What does not: stores through a shared writable mapping of the file
// made before the proof (the kernel sets the times only on a mapped page's first write fault
// after its writeback, and tmpfs never does), and writes that bypass the times (a file system's
// invisible I/O, the block device beneath). Hence this only decides whether the verdict is read
// again; it never vouches for bytes that are used: the kept stream was decompressed from pieces
// each proved before use, and a stream not kept is hashed as tar is fed (runTarOnProvedBytes),
// so a change the stamp misses cannot put bytes not proved into the staged bundle.
bool unchangedSinceProof(const ProvedArchive& proved, const std::string& archive,
                         std::chrono::nanoseconds settled = settledBeforeProof);

// Runs `tar` with `arguments` (the archive named "-") on the bytes proved, and returns what
// run() returns. Its stdin is the kept stream when there is one; else `proved.file`, read again
// from its first byte by a task of its own that hashes every byte it hands to tar. Then,
// whatever tar made of them, the run fails with RepairError packageRejectedMessage unless those
// were the proved bytes, whole; tar's own failure comes first only when what it was given was
// the start of them. With `workingDirectory` (a directory's descriptor), tar starts in it. On
// perform's thread.
std::string runTarOnProvedBytes(const Package& package, ProvedArchive& proved, const std::string& tar,
                                const std::vector<std::string>& arguments, int workingDirectory = -1);

// proveKeepingTar of a given archive on a task of its own, begun as the backup begins, beside
// its walks and copies: the proof at once, the stream once the backup has granted it room (what
// its space check leaves), and taken by the package phase, which alone decides: it takes this
// read's proof when unchangedSinceProof says the archive is as it was read, else proves the
// archive again then. Its owner ends it, whichever way the run goes: destroying it unfinished
// stops the reads (and a read still waiting for room) and waits for them, so nothing of it
// outlives the stretch of the run that owns it.
class EarlyArchiveRead {
 public:
  EarlyArchiveRead(Package package, std::string archive, std::string directory);
  EarlyArchiveRead(const EarlyArchiveRead&) = delete;
  EarlyArchiveRead& operator=(const EarlyArchiveRead&) = delete;

  // The room the kept stream may take; until it is granted the read holds after its proof.
  void grantRoom(int64_t room);
  // What it proved and kept, or rethrows what stopped it. Called once, after grantRoom.
  ProvedArchive wait() { return task_.wait(); }

 private:
  std::mutex mutex_;
  std::condition_variable_any granted_;
  std::optional<int64_t> room_;
  BackgroundTask<ProvedArchive> task_;  // last: stopped and ended before what it uses goes
};

}  // namespace corvane
