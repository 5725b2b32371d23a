// File locations as the engine forms them: plain path text, extended one component at a time.
#pragma once

#include <string>

namespace corvane {

// The directory that holds `location`: its text without the last component (a trailing "/" is
// not a component). "/" for a location directly below the root, "." for a bare name.
std::string parentDirectory(const std::string& location);

// `location` without trailing "/" ("/" itself stays): the path as records name it.
std::string withoutTrailingSlashes(const std::string& location);

// `name` below `directory`, with one "/" between them whether or not `directory` ends in one.
std::string child(const std::string& directory, const std::string& name);

// Whether `location` is `place` itself or lies below it. Both are compared as given, component
// by component: resolve links first (platform::resolvedPath) where that is what counts.
bool liesWithin(const std::string& location, const std::string& place);

}  // namespace corvane
