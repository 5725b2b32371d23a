#include "engine/archive_listing.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/repair_error.h"

namespace corvane {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(separator, begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

}  // namespace

std::string archiveBundleName(const std::string& listing) {
  const std::string pathRejected = "更新包路径校验失败。";
  const std::vector<std::string> lines = split(listing, '\n');
  require(!lines.empty(), pathRejected);

  std::vector<std::vector<std::string>> members;
  for (const std::string& line : lines) {
    require(line.front() != '/', pathRejected);
    std::vector<std::string> segments = split(line, '/');
    require(std::find(segments.begin(), segments.end(), "..") == segments.end(), pathRejected);
    members.push_back(std::move(segments));
  }

  // A line that is not absolute has at least one segment, so every member has a top level.
  std::set<std::string> topLevel;
  for (const auto& segments : members) topLevel.insert(segments.front());
  const std::string& name = *topLevel.begin();
  require(topLevel.size() == 1 && name.ends_with(".app"), "更新包应用结构无效。");
  return name;
}

}  // namespace corvane
