// A bundle's information dictionary, proved to be the target application's.
#pragma once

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

}  // namespace corvane
