// The seal file of a bundle and where it lies: the format seal.h describes, written and read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/codesign/seal.h"

namespace corvane::seal {

namespace fs = std::filesystem;

inline const char* const sealDirectoryName = "_CodeSignature";
inline const char* const sealFileName = "CodeResources";
// The reason given for every seal that cannot be read as one.
inline const char* const invalidResource = "a sealed resource is missing or invalid";

// The object's own kind (no link followed); not_found when nothing is there. Throws SystemError
// ("读取属性") for any other failure.
fs::file_type kindAt(const fs::path& path);

// The bundle's content root: its Contents when that is a real directory, else the bundle.
fs::path contentRoot(const fs::path& bundle);
// <content root>/_CodeSignature/CodeResources.
fs::path sealPath(const fs::path& bundle);
// Whether the bundle has a seal: a regular file in a real seal directory (the directory reached
// through a link does not count).
bool hasSeal(const fs::path& bundle);

// The seal's bytes for `table` (which holds no `other` entry): the same table always gives the
// same bytes. `path` names where they go, in errors.
std::string sealBytes(const Table& table, const fs::path& path);

// Writes `bytes` as the seal below the content root `root`: the seal directory made if missing,
// directory 0755 and file 0644 whatever the umask, the file written under a name nothing in the
// directory has and renamed into place, everything through the directory's descriptor, so that
// nothing is written outside the bundle whatever takes the directory's place meanwhile. Throws
// SystemError.
void writeSeal(const fs::path& root, const std::string& bytes);

// The seal's bytes, read without following a link and without blocking; nullopt when no
// regular file of at most 64 MiB is there. Throws SystemError when a read fails.
std::optional<std::string> readSeal(const fs::path& path);

}  // namespace corvane::seal
