// The catalogue of the two 21.8.3 archives and the check that an archive is the catalogued one.
#pragma once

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

// verifyPackage's check on a descriptor that stays open: the archive is opened as ReadableFile
// opens it (no link, no waiting; the object whose size was tested), read to its end and proved.
// Returns that file, for whatever is to be read of the archive afterwards: it is the object
// proved, whatever the path names by then. Throws as verifyPackage does.
std::unique_ptr<platform::ReadableFile> openVerifiedPackage(const Package& package, const std::string& archive,
                                                            std::stop_token stop = {});

// The SHA-256 of each piece of `pieceBytes` bytes of an archive, the last one shorter, as one
// read of it found them while it found the whole to have the package's SHA-256: what a later
// read, piece by piece on many threads, is compared with to prove that the archive still holds
// exactly those bytes.
struct ArchivePieces {
  static constexpr int64_t pieceBytes = int64_t{8} << 20;
  std::vector<std::string> digests;
};

// openVerifiedPackage's verdict and failures, reached by reading the archive now piece by piece
// on `threads` threads: its size must be `package.bytes` and every piece's SHA-256 the one in
// `pieces` (a whole read of the package's bytes). Every byte is read again, and equal pieces
// prove the same bytes as surely as the whole digest would, at the speed of many threads.
std::unique_ptr<platform::ReadableFile> openVerifiedPackage(const Package& package, const std::string& archive,
                                                            const ArchivePieces& pieces, unsigned threads);

// Where decompressVerifiedPackage puts the tar stream it decompresses, in order. What it throws
// stops the decompression, not the check.
using DecompressedBytes = std::function<void(const uint8_t* data, std::size_t size)>;

// Reads `archive` (what openVerifiedPackage returned) again from its first byte, hashing it once
// more, and feeds that read's gzip stream, on a second thread, to a decompressor as strict as
// gzip -d, which hands what it holds to `decompressed`. Nothing is decompressed of an archive
// that was not proved first, and the second digest tells whether the bytes decompressed are
// still the ones proved: when the file was written since its proof, RepairError
// packageRejectedMessage, whatever became of the decompression (over when this returns or
// throws); a failed read throws its SystemError. Returns nothing when the whole stream was sound
// and every piece of it handed over; else why not: gunzip::DamagedStream, or what
// `decompressed` threw. With `pieces`, that read also fills it (once the whole digest proved
// them). Any thread may call it, one at a time for one file.
std::exception_ptr decompressVerifiedPackage(const Package& package, platform::ReadableFile& archive,
                                             const DecompressedBytes& decompressed, std::stop_token stop = {},
                                             ArchivePieces* pieces = nullptr);

}  // namespace corvane
