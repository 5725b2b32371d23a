// The one way the run writes its records (data-sha256.json, result.json).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

// Serializes `record` (keys sorted, "/" escaped, UTF-8 as is; compact or pretty-printed) and
// writes it atomically to `path`: afterwards the file is complete or was never there. Throws
// the serializer's or the write's SystemError unchanged.
void writeJsonRecord(const std::string& path, const nlohmann::json& record, bool pretty);

}  // namespace corvane
