/*
 * Checks appInfo and mainExecutable on bundles built in temporary directories. The tests write or
 * plant a Contents/Info.plist, call the function and compare the values read or the text from
 * failureOf, which joins the exception's type and message. A plist that cannot be read or parsed
 * ends in a SystemError, while one that parses but is not the expected application's ends in a
 * RepairError. mainExecutable takes the dictionary from bundleInfo, which accepts a bundle with
 * any identifier.
 */
#include "primitives/app_info.h"

#include <gtest/gtest.h>

#include "common/repair_error.h"
#include "common/settings.h"
#include "common/system_error.h"
#include "tests/primitives/fixtures.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

using test::failureOf;

// notReadable is for a plist whose top-level object is no dictionary; notTarget is for a
// dictionary without the exact identifier as text.
const std::string notReadable = "RepairError: 无法读取Corvane应用信息。";
const std::string notTarget = "RepairError: 请选择Corvane字幕便携版应用。";

// The value is a whole XML element, not bare text, so that a row can also give the identifier a
// wrong type.
std::string dictWithIdentifier(const std::string& value) {
  return "<dict><key>CFBundleIdentifier</key>" + value + "</dict>";
}

struct Shape {
  const char* name;
  std::string object;    // the plist's top-level object, as XML
  std::string expected;  // failureOf() text
};

// The bool picks the binary format, so the 11 shapes make 22 cases.
class AppInfoShapes : public ::testing::TestWithParam<std::tuple<Shape, bool>> {};

TEST_P(AppInfoShapes, GiveTheirMessageInXmlAndBinary) {
  const auto& [shape, binary] = GetParam();
  test::TempDir dir;
  // The binary form is converted from this same XML, so both runs of a shape hold the same object
  // and must give the same message.
  const std::string xml = test::xmlPlist(shape.object);
  test::writeFile(dir / "Corvane.app/Contents/Info.plist", binary ? test::binaryPlist(xml) : xml);
  EXPECT_EQ(failureOf([&] { appInfo(dir / "Corvane.app"); }), shape.expected);
}

// The Matching row is the control: it shows that the other rows fail because of their content and
// not because of how the bundle is laid out.
INSTANTIATE_TEST_SUITE_P(
    Table, AppInfoShapes,
    ::testing::Combine(
        ::testing::Values(
            Shape{"Array", "<array><string>" + corvaneID + "</string></array>", notReadable},
            Shape{"Text", "<string>" + corvaneID + "</string>", notReadable},
            Shape{"Number", "<integer>21</integer>", notReadable},
            Shape{"EmptyDictionary", "<dict/>", notTarget},
            Shape{"NoIdentifier", "<dict><key>CFBundleShortVersionString</key><string>21.6</string></dict>", notTarget},
            Shape{"IdentifierIsANumber", dictWithIdentifier("<integer>7</integer>"), notTarget},
            Shape{"IdentifierIsData", dictWithIdentifier("<data>AAEC</data>"), notTarget},
            Shape{"OtherIdentifier", dictWithIdentifier("<string>com.serato.seratodj</string>"), notTarget},
            Shape{"DiffersInCase", dictWithIdentifier("<string>COM.corvane.subtitles.portable</string>"), notTarget},
            Shape{"TrailingSpace", dictWithIdentifier("<string>" + corvaneID + " </string>"), notTarget},
            Shape{"Matching", dictWithIdentifier("<string>" + corvaneID + "</string>"), "nothing thrown"}),
        ::testing::Bool()),
    [](const auto& info) {
      // The format is part of the name because test names must be unique: the first shape gives
      // ArrayXml and ArrayBinary.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Binary" : "Xml");
    });

TEST(AppInfo, ReturnsTheWholeDictionary) {
  test::TempDir dir;
  const std::string xml = test::xmlPlist(
      "<dict><key>CFBundleIdentifier</key><string>" + corvaneID + "</string>"
      "<key>CFBundleShortVersionString</key><string>21.6</string>"
      "<key>CFBundleExecutable</key><string>Corvane Subtitles</string>"
      "<key>LSUIElement</key><true/><key>Nested</key><dict><key>k</key><array/></dict></dict>");
  for (bool binary : {false, true}) {
    test::writeFile(dir / "Corvane.app/Contents/Info.plist", binary ? test::binaryPlist(xml) : xml);
    // The trailing slash is deliberate; the other tests pass the bundle without one.
    InfoDictionary info = appInfo(dir / "Corvane.app/");
    EXPECT_EQ(info.text("CFBundleIdentifier"), corvaneID);
    EXPECT_EQ(info.text("CFBundleShortVersionString"), "21.6");
    EXPECT_EQ(info.text("CFBundleExecutable"), "Corvane Subtitles");
    // Members that are not text do not make the read fail; asking for their text gives nullopt.
    EXPECT_EQ(info.text("LSUIElement"), std::nullopt);
    EXPECT_EQ(info.text("Nested"), std::nullopt);
  }
}

// Reading such an identifier used to abort inside libplist. XML only: the fixtures' binary
// writer drops what follows a NUL (platform_test covers the binary reading).
TEST(AppInfo, AnIdentifierHoldingANulIsNotTheTargets) {
  test::TempDir dir;
  // The second tail needs its explicit length, or the string would end at the NUL and be empty. A
  // comparison that stops at the NUL would see just corvaneID and accept both identifiers.
  for (const std::string& tail : {std::string(1, '\0'), std::string("\0x", 2)}) {
    test::writeFile(dir / "Corvane.app/Contents/Info.plist",
                    test::xmlPlist(dictWithIdentifier("<string>" + corvaneID + tail + "</string>")));
    EXPECT_EQ(failureOf([&] { appInfo(dir / "Corvane.app"); }), notTarget);
  }
}

TEST(AppInfo, ReadAndParseFailuresAreThePlatformsOwn) {
  test::TempDir dir;
  // The bundle folder exists but has no Contents, and the message must name the plist that was
  // looked for.
  test::makeDirs(dir / "Empty.app");
  const std::string plist = dir / "Empty.app/Contents/Info.plist";
  EXPECT_EQ(failureOf([&] { appInfo(dir / "Empty.app"); }),
            "SystemError: 无法读取“" + plist + "”：文件或文件夹不存在。");

  test::makeDirs(dir / "Dir.app/Contents/Info.plist");
  // A directory in place of the plist must keep the system's own error number.
  EXPECT_EQ(test::thrown<SystemError>([&] { appInfo(dir / "Dir.app"); }).value().errnum(), EISDIR);

  // In turn: an empty file, plain text, a binary header followed by rubbish, and XML whose
  // dictionary is never closed.
  for (const std::string& garbage : {std::string(), std::string("not a property list\n"),
                                     std::string("bplist00garbage"), test::xmlPlist("<dict><key>a</key>")}) {
    test::writeFile(dir / "Garbage.app/Contents/Info.plist", garbage);
    EXPECT_EQ(failureOf([&] { appInfo(dir / "Garbage.app"); }),
              "SystemError: 无法解析属性列表“" + (dir / "Garbage.app/Contents/Info.plist") + "”：文件内容不是有效的属性列表。")
        << garbage;
  }
}

// The chosen bundle's Info.plist may be anything. A named pipe used to hang the preflight for
// good, holding the repair lock; a link to /dev/zero or a 3 GiB file to read until memory ran
// out. Each is refused at once; a property list is small.
TEST(AppInfo, HostileInfoPlistIsRefusedAtOnce) {
  test::TempDir dir;
  // The callback gets the bundle folder, such as 0, while the refusal must name the object inside
  // it, 0/Contents/Info.plist.
  test::expectRefused(dir.path(), test::refusedReads, [](const std::string& bundle) { appInfo(bundle); },
                      "/Contents/Info.plist");
  const std::string plist = dir / "Big.app/Contents/Info.plist";
  test::makeDirs(dir / "Big.app/Contents");
  // A sparse file is a regular one, so the refusal here comes from the size limit and is worded
  // differently from those above.
  test::sparse3GiB.make(plist);
  EXPECT_EQ(test::withinSeconds(5, [&] { return failureOf([&] { appInfo(dir / "Big.app"); }); }),
            "SystemError: 无法读取属性列表“" + plist + "”：文件大于 1 MiB，不是有效的属性列表。");
}

// The main executable is named by the bundle's own file, which may name anything: only a plain
// name inside Contents/MacOS is one. Any bundle's: the identity is not checked.
TEST(MainExecutable, OnlyAPlainNameInsideContentsMacOS) {
  struct Row {
    std::string value;  // CFBundleExecutable as XML, "" for none
    std::optional<std::string> expected;
  };
  // Names with a slash are refused, and so are exactly "." and "..", but "..Corvane" is an
  // ordinary file name and passes. No executable is created in the bundle, so the answer rests on
  // the name alone.
  const Row rows[] = {
      {"<string>Corvane</string>", "/Contents/MacOS/Corvane"},
      {"<string>Corvane 字幕</string>", "/Contents/MacOS/Corvane 字幕"},
      {"<string>..Corvane</string>", "/Contents/MacOS/..Corvane"},
      {"", std::nullopt},
      {"<integer>7</integer>", std::nullopt},
      {"<string></string>", std::nullopt},
      {"<string>.</string>", std::nullopt},
      {"<string>..</string>", std::nullopt},
      {"<string>../MacOS/Corvane</string>", std::nullopt},
      {"<string>/bin/sh</string>", std::nullopt},
      {"<string>Corvane/</string>", std::nullopt},
  };
  test::TempDir dir;
  const std::string bundle = dir / "Other.app";
  for (const Row& row : rows) {
    // An empty value leaves the key out altogether, unlike the row with an empty string element,
    // where the key is present.
    const std::string key = row.value.empty() ? "" : "<key>CFBundleExecutable</key>" + row.value;
    test::writeFile(bundle + "/Contents/Info.plist",
                    test::xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.other</string>" + key + "</dict>"));
    // Both spellings must give the same path: the expected one is built from the bundle without
    // its slash, so a doubled slash would fail.
    for (const std::string& given : {bundle, bundle + "/"}) {
      const std::optional<std::string> executable = mainExecutable(given, bundleInfo(given));
      EXPECT_EQ(executable, row.expected ? std::optional(bundle + *row.expected) : std::nullopt) << row.value << " in " << given;
    }
  }
}

}  // namespace
}  // namespace corvane
