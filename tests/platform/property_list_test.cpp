#include "platform/property_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/system_error.h"
#include "tests/support/thrown.h"

namespace corvane::platform {
namespace {

const std::string dictionary = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>CFBundleShortVersionString</key><string>21.6</string>
  <key>LSMinimumSystemVersion</key><integer>11</integer>
  <key>名称</key><string>字幕</string>
</dict></plist>)";

TEST(PropertyList, ReadsDictionaryMembersByType) {
  PropertyList list = PropertyList::parse(dictionary, "/a/Info.plist");
  ASSERT_TRUE(list.isDictionary());
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.text("CFBundleShortVersionString"), "21.6");
  EXPECT_EQ(list.text("名称"), "字幕");
  EXPECT_TRUE(list.has("LSMinimumSystemVersion"));
  EXPECT_EQ(list.text("LSMinimumSystemVersion"), std::nullopt);
  EXPECT_FALSE(list.has("CFBundleExecutable"));
  EXPECT_EQ(list.text("CFBundleExecutable"), std::nullopt);
  std::vector<std::string> keys = list.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"CFBundleIdentifier", "CFBundleShortVersionString",
                                            "LSMinimumSystemVersion", "名称"}));

  PropertyList moved = std::move(list);
  EXPECT_TRUE(moved.isDictionary());
  EXPECT_FALSE(list.isDictionary());
}

TEST(PropertyList, UnparseableBytesAreTheParsersFailureDescribedByUs) {
  for (const std::string& bytes : {std::string(""), std::string("garbage"), std::string("bplist00\x01\x02", 10),
                                  std::string("<plist><dict><key>a</key>")}) {
    auto error = test::thrown<SystemError>([&] { PropertyList::parse(bytes, "/a/Info.plist"); });
    ASSERT_TRUE(error) << bytes;
    EXPECT_EQ(error->libraryName(), "libplist");
    EXPECT_EQ(error->description(), "无法解析属性列表“/a/Info.plist”：文件内容不是有效的属性列表。");
  }
}

}  // namespace
}  // namespace corvane::platform
