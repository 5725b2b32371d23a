#include "primitives/app_info.h"

#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/settings.h"

namespace corvane {

namespace {

// `info` when it is the target application's dictionary.
InfoDictionary targetsInfo(InfoDictionary info) {
  // libplist dictionaries always have text keys, so the type test is the whole shape test.
  require(info.isDictionary(), "无法读取Corvane应用信息。");
  std::optional<std::string> identifier = info.text("CFBundleIdentifier");
  require(identifier && *identifier == corvaneID, "请选择Corvane字幕便携版应用。");
  return info;
}

}  // namespace

InfoDictionary appInfo(const std::string& bundle) { return targetsInfo(bundleInfo(bundle)); }

InfoDictionary appInfoFromBytes(const std::string& bytes, const std::string& path) {
  return targetsInfo(platform::PropertyList::parse(bytes, path));
}

InfoDictionary bundleInfo(const std::string& bundle) {
  return platform::PropertyList::read(child(withoutTrailingSlashes(bundle), "Contents/Info.plist"));
}

std::optional<std::string> mainExecutable(const std::string& bundle, const InfoDictionary& info) {
  const std::optional<std::string> name = info.text("CFBundleExecutable");
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
    return std::nullopt;
  return child(withoutTrailingSlashes(bundle), "Contents/MacOS/" + *name);
}

}  // namespace corvane
