/*
 * Works on path text alone: nothing here reads the disk or resolves "..", "." or links.
 */
#include "engine/locations.h"

#include <string_view>

namespace corvane {

std::string parentDirectory(const std::string& location) {
  const std::size_t end = location.find_last_not_of('/');
  // Empty, or nothing but slashes.
  if (end == std::string::npos) return "/";
  const std::size_t slash = location.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // Skips repeated slashes: "/a//b/" gives "/a"; "/b" has nothing left, hence "/".
  const std::size_t parentEnd = location.find_last_not_of('/', slash);
  return parentEnd == std::string::npos ? "/" : location.substr(0, parentEnd + 1);
}

std::string withoutTrailingSlashes(const std::string& location) {
  const std::size_t end = location.find_last_not_of('/');
  // All slashes shrink to one; empty stays empty.
  return end == std::string::npos ? location.substr(0, 1) : location.substr(0, end + 1);
}

std::string child(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

bool liesWithin(const std::string& location, const std::string& place) {
  const std::string base = withoutTrailingSlashes(place);
  if (!location.starts_with(base)) return false;
  const std::string_view below = std::string_view(location).substr(base.size());
  // A component must end where the base does: "/a/bc" is not within "/a/b". Base "/" has already
  // consumed the separator.
  return below.empty() || below.front() == '/' || base == "/";
}

}  // namespace corvane
