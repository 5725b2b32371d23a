// Splitting and trimming tool output at Unicode white space (the White_Space property, which
// is also the set of white space and line breaks the tool contracts trim).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The fields of `text` between runs of white space; empty fields are dropped. `text` is UTF-8,
// read strictly (utf8CharacterAt): a byte that starts no valid sequence counts as one character
// that is not white space.
std::vector<std::string> splitAtWhiteSpace(std::string_view text);

// `text` without the white space at either end.
std::string trimWhiteSpace(std::string_view text);

}  // namespace corvane
