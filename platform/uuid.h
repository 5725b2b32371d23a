#pragma once

#include <string>

namespace corvane::platform {

// A new random UUID in its uppercase 36-character text form (8-4-4-4-12).
std::string randomUUID();

}  // namespace corvane::platform
