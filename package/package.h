// The catalogue of the two 21.8.3 archives and the check that an archive is the catalogued one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>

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

// Where verifyAndDecompressPackage puts the tar stream it decompresses, in order. What it throws
// stops the decompression, not the check.
using DecompressedBytes = std::function<void(const uint8_t* data, std::size_t size)>;

// verifyPackage's check, whose one read of the archive also feeds its gzip stream, on a second
// thread, to a decompressor as strict as gzip -d, which hands what it holds to `decompressed`:
// so the bytes decompressed are exactly the bytes proved. The verdict and its failures are
// verifyPackage's, whatever became of the decompression (it is over when this returns or
// throws). Returns nothing when the whole stream was sound and every piece of it handed over;
// else why not: gunzip::DamagedStream, or what `decompressed` threw. Once `stop` is requested
// the read ends at its next chunk with PackageCheckStopped, and there is no verdict.
struct PackageCheckStopped : std::exception {
  const char* what() const noexcept override { return "package check stopped"; }
};
std::exception_ptr verifyAndDecompressPackage(const Package& package, const std::string& archive,
                                              const DecompressedBytes& decompressed, std::stop_token stop = {});

}  // namespace corvane
