// Text as the records and the tools' output carry it.
#pragma once

#include <string_view>

namespace corvane {

// Whether `text` is valid UTF-8, strictly: no overlong forms, no surrogates, nothing above
// U+10FFFF. The records and the tools' output carry only such text, so a path or a name that is
// not cannot be named there.
bool isValidUTF8(std::string_view text);

}  // namespace corvane
