// run(): a tool's failure as the short sentence without its output, and the output as UTF-8
// text. What the tool is given and how its output is read are platform::runProcess's, tested in
// tests/platform/process_test.cpp.
#include "primitives/run.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

using test::failureOf;
using test::writeScript;

TEST(Run, NonZeroStatusIsTheShortSentenceWithoutTheOutput) {
  test::TempDir dir;
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      {"echo secret; exit 1\n", "操作失败：tar（1）"},
      {"echo secret >&2; exit 2\n", "操作失败：tar（2）"},
      {"exit 127\n", "操作失败：tar（127）"},
      {"exit 255\n", "操作失败：tar（255）"},
      // Killed by a signal: the status is the signal's number.
      {"echo secret; kill -9 $$\n", "操作失败：tar（9）"},
      {"kill -TERM $$\n", "操作失败：tar（15）"},
  };
  for (const Case& c : cases) {
    // Each script replaces the last one at the same path, so the name in the message stays tar,
    // the path's last component.
    std::string tool = writeScript(dir / "bin/tar", c.script);
    EXPECT_EQ(failureOf([&] { run(tool, {"-tzf", "a.tar.gz"}); }), "RepairError: " + c.expected) << c.script;
  }
  std::string spaced = writeScript(dir / "Application Support/my tool", "exit 3\n");
  EXPECT_EQ(failureOf([&] { run(spaced, {}); }), "RepairError: 操作失败：my tool（3）");
}

TEST(Run, OutputThatIsNotUtf8GivesTheEmptyText) {
  test::TempDir dir;
  struct Case {
    std::string bytes;  // as printf octal escapes
    std::string expected;
  } cases[] = {
      {"\\377\\376", ""},
      {"ok \\303", ""},               // truncated sequence at the end
      {"\\300\\257", ""},             // overlong "/"
      {"\\355\\240\\200", ""},        // a surrogate
      {"\\364\\220\\200\\200", ""},   // above U+10FFFF
      {"\\344\\270\\255\\346\\226\\207\\n", "中文\n"},
      {"\\360\\237\\230\\200", "\xF0\x9F\x98\x80"},
  };
  // The script's printf turns the octal escapes into raw bytes: \344\270\255 becomes E4 B8 AD,
  // which is 中. One bad sequence empties the whole text, so "ok \303" does not even give "ok ".
  for (const Case& c : cases) {
    std::string tool = writeScript(dir / "bytes", "printf '" + c.bytes + "'\n");
    EXPECT_EQ(run(tool, {}), c.expected) << c.bytes;
  }
}

// The start's failure passes through unchanged: the platform's error, not a tool's status.
TEST(Run, LaunchFailureIsThePlatformsErrorNotTheToolMessage) {
  test::TempDir dir;
  auto error = test::thrown<SystemError>([&] { run(dir / "missing/tar", {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnum(), ENOENT);
  EXPECT_EQ(failureOf([&] { run(dir / "missing/tar", {}); }),
            "SystemError: 无法启动“" + (dir / "missing/tar") + "”：文件或文件夹不存在。");
}

}  // namespace
}  // namespace corvane
