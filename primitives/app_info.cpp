#include "primitives/app_info.h"

#include "common/repair_error.h"
#include "common/settings.h"
#include "platform/file_system.h"

namespace corvane {

InfoDictionary appInfo(const std::string& bundle) {
  std::string base = bundle;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string path = base + "/Contents/Info.plist";
  return appInfoFromBytes(platform::readFile(path), path);
}

InfoDictionary appInfoFromBytes(const std::string& bytes, const std::string& path) {
  InfoDictionary info = platform::PropertyList::parse(bytes, path);
  // libplist dictionaries always have text keys, so the type test is the whole shape test.
  require(info.isDictionary(), "无法读取Corvane应用信息。");
  std::optional<std::string> identifier = info.text("CFBundleIdentifier");
  require(identifier && *identifier == corvaneID, "请选择Corvane字幕便携版应用。");
  return info;
}

}  // namespace corvane
