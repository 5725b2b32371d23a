/*
 * Defines the program's constants from build macros, so a new value needs a rebuild; static
 * initialisers in other source files should not rely on them being ready.
 */
#include "common/settings.h"

#include "build_settings.h"

namespace corvane {

const std::string corvaneID = CORVANE_BUILD_ID;
const std::string targetVersion = CORVANE_BUILD_TARGET_VERSION;
const std::string publicBase = CORVANE_BUILD_PUBLIC_BASE;
const std::string trustedAuthorities = CORVANE_BUILD_CA_FILE;
const std::string toolSubdirectory = CORVANE_BUILD_TOOL_SUBDIR;
const std::string binSubdirectory = CORVANE_BUILD_BIN_SUBDIR;
const std::string programVersion = CORVANE_BUILD_PROGRAM_VERSION;
const std::string buildKind = CORVANE_RELEASE ? "release" : "sample";

}  // namespace corvane
