// Program settings. They are compiled in (CMake cache variables) and never change while the
// program runs, so any thread may read them.
#pragma once

#include <string>

namespace corvane {

// Bundle identifier of the application this tool repairs; also the name of its data directory.
extern const std::string corvaneID;
// The version the repair installs.
extern const std::string targetVersion;
// HTTPS base location of the package directory; ends in "/".
extern const std::string publicBase;
// PEM file of the authorities the download trusts; empty means the system's own.
extern const std::string trustedAuthorities;
// Where the program's own tools sit relative to the installation prefix.
extern const std::string toolSubdirectory;
extern const std::string binSubdirectory;

// This program's own version, and which build it is: "release" or "sample".
extern const std::string programVersion;
extern const std::string buildKind;

}  // namespace corvane
