#include "platform/json.h"

#include "common/system_error.h"

namespace corvane::platform {

std::string serializeJson(const nlohmann::json& value, bool pretty, const std::string& path) {
  std::string text;
  try {
    text = value.dump(pretty ? 2 : -1);
  } catch (const nlohmann::json::exception& e) {
    // 316 is the serializer's "invalid UTF-8" error, the one a file name can cause.
    std::string cause = e.id == 316 ? "记录中有不是有效 UTF-8 编码的文字" : std::string("JSON 编码出错（") + e.what() + "）";
    throw SystemError::library("生成 JSON 记录", path, "json", e.id, cause);
  }
  // A "/" can only stand inside a string here, where "\/" is its equivalent escape.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace corvane::platform
