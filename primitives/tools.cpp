#include "primitives/tools.h"

#include <filesystem>

#include "common/settings.h"
#include "platform/file_system.h"

namespace corvane {

Tools Tools::installed() {
  std::string own = std::filesystem::path(platform::executableDirectory() + "/../" + toolSubdirectory)
                        .lexically_normal()
                        .string();
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  Tools tools = inDirectory(own);
  tools.du = "/usr/bin/du";
  tools.tar = "/usr/bin/tar";
  return tools;
}

Tools Tools::inDirectory(const std::string& directory) {
  return Tools{directory + "/du",   directory + "/tar",  directory + "/ditto", directory + "/codesign",
               directory + "/lipo", directory + "/gunzip"};
}

}  // namespace corvane
