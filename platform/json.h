// JSON writing with the output shape the records need: keys sorted byte-wise (nlohmann's
// std::map-backed object), UTF-8 written as is, and every "/" written as "\/".
// nlohmann::json is a header-only value type: whoever makes a record builds its value (building
// one checks nothing and fails in no way but memory); turning it into text, which fails on text
// that is not UTF-8, happens here only, that failure a SystemError.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvane::platform {

// Compact or pretty-printed (two-space indent) text of `value`. Throws SystemError (library
// "json", operation "生成 JSON 记录", `path`) when the serializer fails, e.g. on invalid UTF-8.
std::string serializeJson(const nlohmann::json& value, bool pretty, const std::string& path);

}  // namespace corvane::platform
