// The catalogue of the two 21.8.3 archives and the check that an archive is the catalogued one.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct Package {
  std::string name;   // the archive's file name; "apple-silicon" in it marks the arm64 package
  std::string sha;    // expected SHA-256, 64 lowercase hex digits
  int64_t bytes = 0;  // expected size

  static const Package& intel();
  static const Package& arm();
};

// `base` (which ends in "/") immediately followed by the package's name.
std::string downloadLocation(const Package& package, const std::string& base);

// The architecture the package's main executable must have: "arm64" when its name contains
// "apple-silicon", else "x86_64".
std::string expectedArchitecture(const Package& package);

// Returns only when the file at `archive` has exactly `package.bytes` bytes and SHA-256
// `package.sha`. The size is tested first and gates the digest. Throws the size query's or the
// digest's SystemError unchanged, else RepairError "更新包校验失败，旧版及数据未改动。".
void verifyPackage(const Package& package, const std::string& archive);

}  // namespace corvane
