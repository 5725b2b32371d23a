// Running instances of an application bundle, found by bundle identifier.
#pragma once

#include <string>
#include <vector>

namespace corvane::platform {

// Process ids of the current user's processes whose executable lies inside a bundle (an
// ancestor directory whose name ends in ".app") whose Contents/Info.plist has the identifier
// `bundleID`. Scans `procRoot`/*/exe; processes that cannot be read are skipped; each bundle's
// identifier is read once per scan, and a bundle whose Info.plist is not a regular file of at
// most PropertyList::maxFileBytes is skipped without waiting. An executable whose file was removed while it runs (its
// link ends in " (deleted)") still counts. Throws SystemError only when `procRoot` itself
// cannot be listed. Any thread.
std::vector<int> runningApplications(const std::string& bundleID,
                                     const std::string& procRoot = "/proc");

}  // namespace corvane::platform
