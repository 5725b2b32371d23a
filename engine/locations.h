// File locations as the engine forms them: plain path text, extended one component at a time.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The directory that holds `location`: its text without the last component (a trailing "/" is
// not a component). "/" for a location directly below the root, "." for a bare name.
std::string parentDirectory(const std::string& location);

// `location` without trailing "/" ("/" itself stays): the path as records name it.
std::string withoutTrailingSlashes(const std::string& location);

// `directory` extended by the one component `name`.
std::string child(const std::string& directory, const std::string& name);

// Whether `location` is `place` itself or lies below it. Both are compared as given, component
// by component: resolve links first (platform::resolvedPath) where that is what counts.
bool liesWithin(const std::string& location, const std::string& place);

// Whether `text` is valid UTF-8, strictly: no overlong forms, no surrogates, nothing above
// U+10FFFF. The records and the tools' output carry only such text, so a path or a name that is
// not cannot be named there.
bool isValidUTF8(std::string_view text);

}  // namespace corvane
