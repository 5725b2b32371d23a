#include "platform/property_list.h"

#include <gtest/gtest.h>

#include "common/system_error.h"
#include "tests/support/temp_tree.h"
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
  EXPECT_EQ(list.text("CFBundleIdentifier"), "com.example.app");
  EXPECT_EQ(list.text("CFBundleShortVersionString"), "21.6");
  EXPECT_EQ(list.text("名称"), "字幕");
  EXPECT_EQ(list.text("LSMinimumSystemVersion"), std::nullopt) << "an integer is no text";
  EXPECT_EQ(list.text("CFBundleExecutable"), std::nullopt) << "absent";

  PropertyList moved = std::move(list);
  EXPECT_TRUE(moved.isDictionary());
  EXPECT_FALSE(list.isDictionary());
}

// {"CFBundleName": "Cor\0vane 字幕", "k\0ey": "x", "v": "21.6"} in the binary format (written by
// Python's plistlib): a UTF-16 string and an ASCII key with a NUL inside, as a fuzzed Info.plist
// held, beside a member that reads as text.
const std::string binaryWithNuls(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x03\x04\x05\x06\x5c\x43\x46\x42\x75"
    "\x6e\x64\x6c\x65\x4e\x61\x6d\x65\x54\x6b\x00\x65\x79\x51\x76\x6b\x00\x43\x00\x6f"
    "\x00\x72\x00\x00\x00\x76\x00\x61\x00\x6e\x00\x65\x00\x20\x5b\x57\x5e\x55\x51\x78"
    "\x54\x32\x31\x2e\x36\x08\x0f\x1c\x21\x23\x3a\x3c\x00\x00\x00\x00\x00\x00\x01\x01"
    "\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x41",
    104);

// libplist's copying getters abort on a NUL inside a string or key; reading such a member is
// an answer (no text), never the end of the program.
TEST(PropertyList, TextHoldingANulIsNoTextInEitherFormat) {
  const std::string xml = std::string("<plist><dict><key>CFBundleName</key><string>Cor") +
                          std::string(1, '\0') + "vane</string><key>v</key><string>21.6</string></dict></plist>";
  for (const std::string& bytes : {xml, binaryWithNuls}) {
    PropertyList list = PropertyList::parse(bytes, "/a/Info.plist");
    ASSERT_TRUE(list.isDictionary());
    EXPECT_EQ(list.text("v"), "21.6") << "the members around it were read";
    EXPECT_EQ(list.text("CFBundleName"), std::nullopt);
  }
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

// A property list file is read to its end when it holds at most maxFileBytes, and no further
// than one byte past them otherwise.
TEST(PropertyList, ReadsAFileOfAtMostTheLimit) {
  test::TempDir dir;
  test::writeFile(dir / "Info.plist", dictionary);
  EXPECT_EQ(PropertyList::read(dir / "Info.plist").text("名称"), "字幕");
  test::writeFile(dir / "limit.plist", std::string(PropertyList::maxFileBytes, ' '));
  EXPECT_EQ(test::failureOf([&] { PropertyList::read(dir / "limit.plist"); }),
            "SystemError: 无法解析属性列表“" + (dir / "limit.plist") + "”：文件内容不是有效的属性列表。");
  test::writeFile(dir / "over.plist", dictionary + std::string(PropertyList::maxFileBytes, ' '));
  EXPECT_EQ(test::failureOf([&] { PropertyList::read(dir / "over.plist"); }),
            "SystemError: 无法读取属性列表“" + (dir / "over.plist") + "”：文件大于 1 MiB，不是有效的属性列表。");
}

// Nested dictionaries, data and text read through values; the XML-only parser refuses the
// binary form it would otherwise accept.
TEST(PropertyList, ValuesReachNestedMembersDataAndText) {
  const std::string xml = R"(<plist><dict><key>files</key><dict>
    <key>b</key><dict><key>hash</key><data>AAEC</data></dict>
    <key>a</key><string>x</string>
  </dict></dict></plist>)";
  PropertyList list = PropertyList::parseXml(xml, "/a/seal");
  std::optional<PropertyList::Value> files = list.root().member("files");
  ASSERT_TRUE(files && files->isDictionary());
  std::vector<std::pair<std::string, PropertyList::Value>> members = files->members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[0].second.member("hash")->data(), std::string("\0\1\2", 3));
  EXPECT_EQ(members[0].second.member("hash")->text(), std::nullopt);
  EXPECT_EQ(members[1].second.text(), "x");
  EXPECT_EQ(members[1].second.data(), std::nullopt);
  EXPECT_FALSE(members[1].second.member("x"));
  EXPECT_TRUE(members[1].second.members().empty());

  EXPECT_TRUE(PropertyList::parse(binaryWithNuls, "/a/seal").isDictionary());
  EXPECT_EQ(test::failureOf([&] { PropertyList::parseXml(binaryWithNuls, "/a/seal"); }),
            "SystemError: 无法解析属性列表“/a/seal”：文件内容不是有效的属性列表。");
}

// What the writer sets reads back, nested, in order, data with any bytes, text up to a NUL.
TEST(PropertyListWriter, WritesWhatTheReaderReadsBack) {
  PropertyListWriter writer;
  PropertyListWriter::Dictionary files = writer.root().dictionary("files2");
  files.dictionary("z").data("hash2", std::string("\0\1\2", 3));
  files.dictionary("a").text("symlink", "../x");
  files.dictionary("m").text("symlink", std::string("cut\0here", 8));
  const PropertyList list = PropertyList::parseXml(writer.xml("/a/seal"), "/a/seal");
  const std::vector<std::pair<std::string, PropertyList::Value>> members = list.root().member("files2")->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "z");
  EXPECT_EQ(members[0].second.member("hash2")->data(), std::string("\0\1\2", 3));
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[1].second.member("symlink")->text(), "../x");
  EXPECT_EQ(members[2].second.member("symlink")->text(), "cut");
}

}  // namespace
}  // namespace corvane::platform
