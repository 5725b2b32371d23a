/*
 * Pins the text serializeJson returns, compact and indented, and the SystemError it throws for a
 * string that is not valid UTF-8.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include "common/system_error.h"
#include "tests/support/thrown.h"

namespace corvane::platform {
namespace {

TEST(Json, KeysSortedBytewiseSlashesEscapedUnicodeAsIs) {
  // The keys start out of order: bytewise, B (0x42) comes before Z (0x5A), then a (0x61), and the
  // multibyte 数 last.
  nlohmann::json value = {{"数据/文件.txt", "abc"}, {"B", "directory"}, {"a/b", "link:../x"}, {"Z", 1}};
  EXPECT_EQ(serializeJson(value, false, "/r.json"),
            R"({"B":"directory","Z":1,"a\/b":"link:..\/x","数据\/文件.txt":"abc"})");
  EXPECT_EQ(serializeJson({{"k", "v/w"}}, true, "/r.json"), "{\n  \"k\": \"v\\/w\"\n}");
}

TEST(Json, InvalidUtf8IsTheSerializersError) {
  nlohmann::json value = {{"bad\xff" "name", "x"}};
  SystemError error = test::thrown<SystemError>([&] { serializeJson(value, false, "/b/data-sha256.json"); }).value();
  EXPECT_EQ(error.libraryName(), "json");
  EXPECT_EQ(error.operation(), "生成 JSON 记录");
  EXPECT_EQ(error.description(), "无法生成 JSON 记录“/b/data-sha256.json”：记录中有不是有效 UTF-8 编码的文字。");
}

}  // namespace
}  // namespace corvane::platform
