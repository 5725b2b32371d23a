// The catalogue of the two 21.8.3 archives and the check that an archive is the catalogued one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace corvane {

struct Package {
  std::string name;   // the archive's file name; "apple-silicon" in it marks the arm64 package
  std::string sha;    // expected SHA-256, 64 lowercase hex digits
  int64_t bytes = 0;  // expected size

  // The two catalogue entries, compiled in; the same constant record on every call, from any
  // thread.
  static const Package& intel();
  static const Package& arm();
};

// The address the package is downloaded from, below `base` (which must end in "/").
std::string downloadLocation(const Package& package, const std::string& base);

// `location` as a person reads it: each run of percent-escapes that spells UTF-8 text is shown
// as that text ("Corvane%E4%BE%BF" reads "Corvane便"). Escapes of anything else stay as they
// are: bytes that are not UTF-8, ASCII other than letters, digits and "-._~" (a decoded "/" or
// "%" would name another location), controls, white space and the marks that steer the
// direction of text, so that the text stays one line that names the same location.
std::string displayLocation(const std::string& location);

// The architecture the package's main executable must have: "arm64" when its name contains
// "apple-silicon", else "x86_64".
std::string expectedArchitecture(const Package& package);

// The sentence of every rejection of an archive for its size or digest, here and in download().
inline constexpr const char* packageRejectedMessage = "更新包校验失败，旧版及数据未改动。";

// Returns only when the file at `archive` has exactly `package.bytes` bytes and SHA-256
// `package.sha`. The size is tested first and gates the digest. Throws the size query's or the
// digest's SystemError unchanged (a missing archive included), else RepairError
// packageRejectedMessage. The name plays no part; nothing on disk changes. Blocks for the whole
// digest; any thread may call it.
void verifyPackage(const Package& package, const std::string& archive);

// Once `stop` is requested the proving reads end at their next chunk with PackageCheckStopped,
// and there is no verdict.
struct PackageCheckStopped : std::exception {
  const char* what() const noexcept override { return "package check stopped"; }
};

// The SHA-256 of each piece of `pieceBytes` bytes of an archive, the last one shorter, as the
// read that proved the whole found them: what a later read of the archive, piece by piece, is
// compared with to prove that it still holds exactly those bytes, each piece before any use of
// it. Equal pieces prove the same bytes as surely as the whole digest would.
struct ArchivePieces {
  static constexpr int64_t pieceBytes = int64_t{1} << 20;
  std::vector<std::string> digests;
};

// The object an archive's proving read opened, as fstat found it before its first byte was
// read, and the clock's time just before that look: what tells later whether the object has
// been written since (see archive_proof.h for what that can and cannot tell).
struct ProofStamp {
  platform::FileStamp stamp;
  std::chrono::system_clock::time_point before;
};

// verifyPackage's check on a descriptor that stays open: the archive is opened as ReadableFile
// opens it (no link, no waiting; the object whose size was tested), read to its end and proved.
// Returns that file, for whatever is to be read of the archive afterwards: it is the object
// proved, whatever the path names by then. With `pieces`, the same read takes the digest of each
// piece, given once the whole has proved; with `stamp`, the object's stamp before that read.
// Throws as verifyPackage does.
std::unique_ptr<platform::ReadableFile> openVerifiedPackage(const Package& package, const std::string& archive,
                                                            std::stop_token stop = {}, ArchivePieces* pieces = nullptr,
                                                            ProofStamp* stamp = nullptr);

// openVerifiedPackage's verdict and failures, reached by reading the archive now piece by piece
// on `threads` threads: its size must be `package.bytes` and every piece's SHA-256 the one in
// `pieces` (a whole read of the package's bytes). Every byte is read again, at the speed of many
// threads.
std::unique_ptr<platform::ReadableFile> openVerifiedPackage(const Package& package, const std::string& archive,
                                                            const ArchivePieces& pieces, unsigned threads);

// Where decompressVerifiedPackage puts the tar stream it decompresses, in order. What it throws
// stops the decompression, not the check.
using DecompressedBytes = std::function<void(const uint8_t* data, std::size_t size)>;

// Reads `archive` (what openVerifiedPackage returned, with `pieces` taken by that read) again
// from its first byte, piece by piece, and hands each piece to a decompressor as strict as
// gzip -d, on a thread of its own, only once the piece's digest is the one in `pieces`: nothing
// is decompressed of bytes not proved, whatever is written to the file meanwhile. The
// decompressor hands what it holds to `decompressed`. When the file was written since its proof
// (a piece differs, is missing or is followed by more), RepairError packageRejectedMessage,
// whatever became of the decompression (over when this returns or throws); a failed read
// throws its SystemError. Returns nothing when the whole stream was sound and every piece of it
// handed over; else why not: gunzip::DamagedStream, or what `decompressed` threw. Once `stop`
// is requested the read ends with PackageCheckStopped. Any thread may call it, one at a time for
// one file.
std::exception_ptr decompressVerifiedPackage(const Package& package, platform::ReadableFile& archive,
                                             const ArchivePieces& pieces, const DecompressedBytes& decompressed,
                                             std::stop_token stop = {});

}  // namespace corvane
