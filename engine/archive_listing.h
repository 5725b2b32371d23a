// The checks an archive's listing must pass before anything is extracted from it.
#pragma once

#include <string>

namespace corvane {

// The one top-level bundle name of `listing` (what `tar -tzf` printed: one member per line,
// empty lines ignored). Every line is tested before the structure is: fails with RepairError
// "更新包路径校验失败。" when there is no line, or a line starts with "/" or has a ".." segment
// (segments split at "/", empty ones dropped); then with "更新包应用结构无效。" unless the first
// segments of all lines are one and the same name ending in ".app" (case-sensitive).
std::string archiveBundleName(const std::string& listing);

}  // namespace corvane
