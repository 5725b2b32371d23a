/*
 * Builds the paths of the command-line tools as plain text, without checking that the tools exist.
 */
#include "primitives/tools.h"

#include <filesystem>

#include "common/path_text.h"
#include "common/settings.h"
#include "platform/file_system.h"

namespace corvane {

Tools Tools::installed() {
  // Normalised as text, without reading the disk: /opt/x/bin/../lib becomes /opt/x/lib.
  const std::string own = withoutTrailingSlashes(
      std::filesystem::path(platform::executableDirectory() + "/../" + toolSubdirectory).lexically_normal().string());
  Tools tools = inDirectory(own);
  tools.du = "/usr/bin/du";
  tools.tar = "/usr/bin/tar";
  return tools;
}

Tools Tools::inDirectory(const std::string& directory) {
  // Positional: the order must match the fields' declaration in Tools.
  return Tools{directory + "/du",   directory + "/tar",  directory + "/ditto", directory + "/codesign",
               directory + "/lipo", directory + "/gunzip"};
}

}  // namespace corvane
