/*
 * Works on path strings alone, by finding the slashes that bound components; the last component
 * and the containment test both rest on the trimming function.
 */
#include "common/path_text.h"

namespace corvane {

std::string withoutTrailingSlashes(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  // "/a//" gives "/a"; "///" keeps one slash, and "" stays empty because substr(0, 1) of it is
  // empty.
  return std::string(end == std::string_view::npos ? path.substr(0, 1) : path.substr(0, end + 1));
}

std::string parentDirectory(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  const std::size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return ".";
  // "/a//b/" has its last component at 4 and a slash at 3; skipping back over both slashes leaves
  // "/a".
  const std::size_t parentEnd = path.find_last_not_of('/', slash);
  return parentEnd == std::string_view::npos ? "/" : std::string(path.substr(0, parentEnd + 1));
}

std::string lastComponent(std::string_view path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  if (trimmed == "/") return trimmed;
  return trimmed.substr(trimmed.rfind('/') + 1);
}

std::string child(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

bool liesWithin(const std::string& location, const std::string& place) {
  const std::string base = withoutTrailingSlashes(place);
  if (!location.starts_with(base)) return false;
  const std::string_view below = std::string_view(location).substr(base.size());
  // "/a/bc" is not within "/a/b", since "c" remains; base "/" has already consumed the separator.
  return below.empty() || below.front() == '/' || base == "/";
}

}  // namespace corvane
