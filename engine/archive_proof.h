// The update archive proved (its size and SHA-256) and held open by the descriptor that read it,
// so that staging lists and extracts exactly the bytes proved: their tar stream decompressed
// once, after the proof, from that descriptor, or that descriptor read again on tar's stdin.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
  // The digest of each piece of the bytes decompressed, when asked for: what a later proof of
  // the archive is compared with, on many threads.
  std::optional<ArchivePieces> pieces;
};

// Proves `archive` (openVerifiedPackage: nothing is decompressed before the verdict), then
// reads the same descriptor again to keep its tar stream in a scratch file in `directory` when
// the stream is sound, at most `room` bytes long and written whole. A file system without
// scratch files, a damaged stream, a longer one or a failed write only cost the kept stream;
// an archive written since its proof fails as a rejected one. With `withPieces`, the second
// read also takes the digest of each piece, unless the scratch file could not be made. Once
// `stop` is requested the reads end with PackageCheckStopped.
ProvedArchive proveKeepingTar(const Package& package, const std::string& archive, const std::string& directory,
                              int64_t room, bool withPieces = false, std::stop_token stop = {});

// Runs `tar` with `arguments` (the archive named "-") on the bytes proved, and returns what
// run() returns. Its stdin is the kept stream when there is one; else `proved.file`, read again
// from its first byte by a thread of its own that hashes every byte it hands to tar. Then,
// whatever tar made of them, the run fails with RepairError packageRejectedMessage unless those
// were the proved bytes, whole; tar's own failure comes first only when what it was given was
// the start of them. With `workingDirectory` (a directory's descriptor), tar starts in it. On
// perform's thread.
std::string runTarOnProvedBytes(const Package& package, ProvedArchive& proved, const std::string& tar,
                                const std::vector<std::string>& arguments, int workingDirectory = -1);

// proveKeepingTar of a given archive, begun on a thread of its own while the backup's copies are
// made, and taken by the package phase. It prepares, it never decides: the package phase proves
// the archive again once the backup is complete, reading every byte of it then, piece by piece
// on many threads against the digests of the pieces this read took, and takes the early tar
// stream only when that proof passes, the stream being then the decompression of the very
// bytes proved. Destroying it unfinished stops the read and waits for the thread, so nothing of
// it outlives the run.
class EarlyArchiveRead {
 public:
  EarlyArchiveRead(Package package, std::string archive, std::string directory, int64_t room);
  ~EarlyArchiveRead() = default;
  EarlyArchiveRead(const EarlyArchiveRead&) = delete;
  EarlyArchiveRead& operator=(const EarlyArchiveRead&) = delete;

  // Waits for the read and gives what it proved and kept, or throws what stopped it. Called once.
  ProvedArchive take();

 private:
  std::optional<ProvedArchive> proved_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: it is stopped and joined before what it fills goes
};

}  // namespace corvane
