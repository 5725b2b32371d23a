// Paths as text: what the program forms and takes apart without asking the file system. A
// trailing "/" is not a component, and repeated slashes count as one.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `path` without trailing "/": the path as records name it. A path of slashes only is "/";
// "" stays "".
std::string withoutTrailingSlashes(std::string_view path);

// The directory that holds `path`: its text without the last component and the slashes before
// it. "/" for a path directly below the root and for the root itself, "." for a bare name and
// for "".
std::string parentDirectory(std::string_view path);

// The last component of `path` ("Corvane.app" of "/h/Applications/Corvane.app/"). "/" for the
// root, "" for "".
std::string lastComponent(std::string_view path);

// `directory` extended by `name` (one component or more, relative), one "/" between them.
std::string child(const std::string& directory, const std::string& name);

// Whether `location` is `place` itself or lies below it. Both are compared as given, component
// by component: resolve links first (platform::resolvedPath) where that is what counts.
bool liesWithin(const std::string& location, const std::string& place);

}  // namespace corvane
