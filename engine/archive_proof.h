// The update archive proved (its size and SHA-256) on a read that also decompresses its tar
// stream, so that staging lists and extracts exactly the bytes proved, decompressed once.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "package/package.h"
#include "platform/file_system.h"

namespace corvane {

// What proving an archive gave besides its verdict.
struct ProvedArchive {
  // The archive's whole tar stream in a scratch file, or nothing: then staging reads the
  // archive itself, through gunzip, and meets whatever stopped the decompression there.
  std::unique_ptr<platform::ScratchFile> tar;
  std::string account;  // the run log's sentence on what became of the stream
};

// Proves `archive` as verifyPackage does (its verdict and failures), and on that same read keeps
// its tar stream in a scratch file in `directory` when the stream is sound, at most `room` bytes
// long and written whole. A file system without scratch files, a damaged stream, a longer one
// or a failed write only cost the kept stream. Once `stop` is requested the read ends with
// PackageCheckStopped.
ProvedArchive proveKeepingTar(const Package& package, const std::string& archive, const std::string& directory,
                              int64_t room, std::stop_token stop = {});

// proveKeepingTar of a given archive, begun on a thread of its own while the backup's copies are
// made and taken by the package phase. Destroying it unfinished stops the read and waits for the
// thread, so nothing of it outlives the run.
class EarlyArchiveProof {
 public:
  EarlyArchiveProof(Package package, std::string archive, std::string directory, int64_t room);
  ~EarlyArchiveProof() = default;
  EarlyArchiveProof(const EarlyArchiveProof&) = delete;
  EarlyArchiveProof& operator=(const EarlyArchiveProof&) = delete;

  // Waits for the proof and gives it, or throws its failure. Called once.
  ProvedArchive take();

 private:
  std::optional<ProvedArchive> proved_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: it is stopped and joined before what it fills goes
};

}  // namespace corvane
