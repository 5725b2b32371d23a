// gunzip, run as the real tool: the thin main over the platform's gzip decoder (whose verdicts on
// sound and damaged streams are tested in tests/platform/gzip_stream_test.cpp). Its exit status,
// its one line on stderr, and what it writes on stdout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/tools/tool_run.h"

namespace corvane::test {
namespace {

TEST(Gunzip, WritesTheStreamOrSaysWhyNot) {
  TempDir work;
  const std::string sound = work / "sound.gz";
  const std::string cut = work / "cut.gz";
  ASSERT_EQ(shell("seq 1 200000 | gzip -c >" + shellQuoted(sound) + " && head -c 100000 " + shellQuoted(sound) +
                  " >" + shellQuoted(cut) + " && seq 1 200000 >" + shellQuoted(work / "plain")),
            0);

  const ToolRun whole = runTool("gunzip", {"-d"}, sound);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  EXPECT_TRUE(whole.out == readFile(work / "plain")) << "output differs from the stream's contents";

  // What was decompressed before the damage stays written; the line says what was wrong.
  const ToolRun damaged = runTool("gunzip", {"-d"}, cut);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "gunzip: unexpected end of input\n");
  EXPECT_FALSE(damaged.out.empty());
  EXPECT_TRUE(readFile(work / "plain").starts_with(damaged.out));
}

// Status 2 marks a usage error, apart from the 1 for a bad stream.
TEST(Gunzip, TakesOnlyTheDecompressOption) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{{}, {"-c"}, {"-d", "file"}}) {
    const ToolRun run = runTool("gunzip", arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "usage: gunzip -d\n");
  }
}

}  // namespace
}  // namespace corvane::test
