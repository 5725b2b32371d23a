#include "package/package.h"

#include "common/repair_error.h"
#include "package_catalogue.h"
#include "platform/file_system.h"
#include "primitives/digest.h"

namespace corvane {

const Package& Package::intel() {
  static const Package entry{CORVANE_CATALOGUE_INTEL_NAME, CORVANE_CATALOGUE_INTEL_SHA,
                             CORVANE_CATALOGUE_INTEL_BYTES};
  return entry;
}

const Package& Package::arm() {
  static const Package entry{CORVANE_CATALOGUE_ARM_NAME, CORVANE_CATALOGUE_ARM_SHA,
                             CORVANE_CATALOGUE_ARM_BYTES};
  return entry;
}

std::string downloadLocation(const Package& package, const std::string& base) {
  return base + package.name;
}

std::string expectedArchitecture(const Package& package) {
  return package.name.find("apple-silicon") != std::string::npos ? "arm64" : "x86_64";
}

void verifyPackage(const Package& package, const std::string& archive) {
  // The size gates the digest: an archive of the wrong size is never read.
  require(platform::fileSize(archive) == package.bytes, packageRejectedMessage);
  require(digest(archive) == package.sha, packageRejectedMessage);
}

}  // namespace corvane
