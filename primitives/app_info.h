// A bundle's information dictionary, proved to be the target application's, and what it names.
#pragma once

#include <optional>
#include <string>

#include "platform/property_list.h"

namespace corvane {

using InfoDictionary = platform::PropertyList;

// Reads `bundle`/Contents/Info.plist (PropertyList::read: a regular file of at most 1 MiB, no
// final link followed, no waiting) and returns its dictionary when its CFBundleIdentifier is
// exactly corvaneID. Throws the read's or the parser's SystemError unchanged, RepairError "无法读取Corvane应用信息。" when the top level is not a dictionary, and
// "请选择Corvane字幕便携版应用。" when the identifier is absent, not text, or different.
InfoDictionary appInfo(const std::string& bundle);

// The checks of appInfo() on `bytes`, the content of the Info.plist at `path` (named in the
// parser's SystemError): the same dictionary, or the same errors, without reading a file.
InfoDictionary appInfoFromBytes(const std::string& bytes, const std::string& path);

// `bundle`/Contents/Info.plist read as appInfo() reads it, of any bundle: no identity check.
// Throws the read's or the parser's SystemError unchanged.
InfoDictionary bundleInfo(const std::string& bundle);

// The bundle's main executable, `bundle`/Contents/MacOS/<the CFBundleExecutable of `info`, the
// bundle's dictionary>. Nothing when `info` names none: the key absent or not text, or a name
// that is empty, "." or "..", or holds a "/" (and so could lead out of Contents/MacOS).
std::optional<std::string> mainExecutable(const std::string& bundle, const InfoDictionary& info);

}  // namespace corvane
