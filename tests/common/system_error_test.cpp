#include "common/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvane {
namespace {

// The operator reads the path as shownName gives it, on the sentence's one line; the error
// keeps the path itself for whoever acts on it.
TEST(SystemError, DescriptionQuotesThePathShown) {
  const std::string path = "/h/x\n无法读取“/h/a”：没有访问权限。\x1b[2J\xE2\x80\xAE\xFF";
  const SystemError failed("读取", path, ENOENT);
  EXPECT_EQ(failed.description(), "无法读取“/h/x\\n无法读取“/h/a”：没有访问权限。\\x1b[2J\\u202e\\xff”：文件或文件夹不存在。");
  EXPECT_EQ(failed.path(), path);
  EXPECT_EQ(SystemError::library("解析属性列表", "/h/\t.plist", "libplist", 0, "文件内容不是有效的属性列表").description(),
            "无法解析属性列表“/h/\\t.plist”：文件内容不是有效的属性列表。");
  EXPECT_EQ(SystemError("查找主文件夹", "", ENOENT).description(), "无法查找主文件夹：文件或文件夹不存在。");
}

}  // namespace
}  // namespace corvane
