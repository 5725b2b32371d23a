// How much disk a tree takes, as the space checks count it.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The disk usage of the tree at `location` in bytes. 0 when nothing exists there (and then `du`
// is not run); otherwise `du -sk location`, whose first white-space-separated field must be a
// signed decimal 64-bit number of KiB ("+" or "-" allowed, then ASCII digits only). Throws
// run()'s failure, or RepairError "无法核对备份空间。" when that field is missing, is not such a
// number, or the product with 1024 overflows. Blocks while du runs.
int64_t allocated(const std::string& du, const std::string& location);

// The bytes `du -sk`'s `report` states, read as allocated() reads it: the first
// white-space-separated field as that signed number of KiB, times 1024. Throws RepairError
// "无法核对备份空间。" under the same conditions.
int64_t reportedBytes(const std::string& report);

}  // namespace corvane
