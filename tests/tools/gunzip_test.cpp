// gunzip -d on sound and damaged gzip streams, run as the real tool, each verdict beside the
// system's gzip -d on the same bytes.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_tree.h"
#include "tests/tools/tool_run.h"

namespace corvane::test {
namespace {

// Writes the bytes of `expression` to `path`; `payload` is 600 KiB of data, half of it random,
// and `member(data, ...)` one gzip member of `data` with the optional header fields given.
void writeStream(const std::string& path, const std::string& expression) {
  TempDir scripts;
  // The doubled backslashes leave escapes such as \x1f for Python to read. A window of -15 makes
  // zlib emit bare deflate data, so header and trailer are built by hand and can be bent. An empty
  // member with an empty extra field takes 22 bytes, which ending_at subtracts: for 262143 it
  // writes four members of 60022 bytes, then one with 22033 extra bytes, so the next member's
  // first magic byte is the last byte of a 256 KiB read. The fixed seed keeps positions such as
  // len(one) // 2 on the same bytes in every run.
  writeFile(scripts / "make.py",
            "import random, struct, sys, zlib\n"
            "random.seed(7)\n"
            "payload = random.randbytes(300 * 1024) + b''.join(b'line %d\\n' % i for i in range(40000))\n"
            "def member(data, extra=None, name=b'', comment=b'', hcrc=False, flags=0):\n"
            "    flg = flags | (4 if extra is not None else 0) | (8 if name else 0) | (16 if comment else 0) | (2 if hcrc else 0)\n"
            "    h = b'\\x1f\\x8b\\x08' + bytes([flg]) + bytes(4) + b'\\x00\\x03'\n"
            "    if extra is not None: h += struct.pack('<H', len(extra)) + extra\n"
            "    if name: h += name + b'\\x00'\n"
            "    if comment: h += comment + b'\\x00'\n"
            "    if hcrc: h += struct.pack('<H', zlib.crc32(h) & 0xFFFF)\n"
            "    c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
            "    return h + c.compress(data) + c.flush() + struct.pack('<II', zlib.crc32(data), len(data) & 0xFFFFFFFF)\n"
            "def ending_at(offset):\n"
            "    # Empty members, their extra fields filled, exactly `offset` bytes in all.\n"
            "    out = b''\n"
            "    while len(out) < offset:\n"
            "        rest = offset - len(out) - len(member(b'', extra=b''))\n"
            "        out += member(b'', extra=bytes(min(rest, 60000) if rest < 60000 + 40 else 60000))\n"
            "    assert len(out) == offset\n"
            "    return out\n"
            "def flipped(data, at):\n"
            "    return data[:at] + bytes([data[at] ^ 0x55]) + data[at + 1:]\n"
            "one = member(payload)\n"
            "open(sys.argv[1], 'wb').write(eval(sys.argv[2]))\n");
  // Quoting hands the expression to Python as one argument, brackets and quotes intact. Python
  // exits non-zero if the expression raises or the length assertion fails. ASSERT_EQ returns from
  // this function only, so the calling test still runs on, already marked as failed.
  ASSERT_EQ(shell("python3 " + shellQuoted(scripts / "make.py") + " " + shellQuoted(path) + " " +
                  shellQuoted(expression)),
            0)
      << expression;
}

struct StreamCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  std::string bytes;  // the Python expression of the stream
  bool sound;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in StreamCase's namespace;
// without it the parameter would be printed as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.label; }

class GunzipStream : public testing::TestWithParam<StreamCase> {};

TEST_P(GunzipStream, AcceptsExactlyWhatGzipAccepts) {
  const StreamCase& c = GetParam();
  TempDir work;
  const std::string stream = work / "stream.gz";
  writeStream(stream, c.bytes);
  // The stream is passed apart from the tool's own arguments, since a file name after -d is a
  // usage error.
  const ToolRun run = runTool("gunzip", {"-d"}, stream);
  // gzip exits with 2 when it only warns, as for trailing garbage, so a stream it unpacks in full
  // can still count as unsound.
  const int gzip = shell("gzip -dc <" + shellQuoted(stream) + " >" + shellQuoted(work / "gzip.out") + " 2>/dev/null");
  EXPECT_EQ(gzip == 0, c.sound) << "the system's gzip disagrees with the case";
  if (c.sound) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // A plain comparison keeps a mismatch from printing hundreds of kilobytes of binary data.
    EXPECT_TRUE(run.out == readFile(work / "gzip.out")) << "output differs from gzip's";
  } else {
    // Output is left unchecked here: a wrong CRC or length comes after the data, which may already
    // have been written.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("gunzip: ")) << run.err;
  }
}

// Reads are 256 KiB: the rows "across_a_read" put a member's header across two of them.
INSTANTIATE_TEST_SUITE_P(
    Table, GunzipStream,
    testing::Values(
        StreamCase{"one_member", "one", true},
        StreamCase{"members_one_after_another", "member(payload[:1000]) + member(b'') + member(payload[1000:])", true},
        StreamCase{"every_header_field", "member(payload, extra=b'ab', name=b'n', comment=b'c', hcrc=True)", true},
        StreamCase{"zero_padding_after", "one + bytes(10000)", true},
        StreamCase{"magic_across_a_read", "ending_at(262143) + one", true},
        StreamCase{"empty", "b''", false},
        StreamCase{"not_gzip", "b'plain text, not an archive\\n'", false},
        StreamCase{"cut_in_the_header", "one[:5]", false},
        StreamCase{"cut_in_the_data", "one[:len(one) // 2]", false},
        StreamCase{"cut_in_the_trailer", "one[:-3]", false},
        StreamCase{"second_member_cut", "one + one[:20]", false},
        StreamCase{"corrupted_data", "flipped(one, len(one) // 2)", false},
        StreamCase{"corrupted_crc", "flipped(one, len(one) - 6)", false},
        StreamCase{"corrupted_length", "flipped(one, len(one) - 2)", false},
        StreamCase{"corrupted_header_crc", "flipped(member(payload, hcrc=True), 10)", false},
        StreamCase{"undefined_flag", "member(payload, flags=0x20)", false},
        StreamCase{"undefined_flag_across_a_read", "ending_at(262141) + member(payload, flags=0x20)", false},
        StreamCase{"trailing_garbage", "one + b'garbage'", false},
        StreamCase{"stray_magic_byte_after", "one + b'\\x1f'", false},
        StreamCase{"garbage_after_zero_padding", "one + bytes(100) + b'x'", false},
        StreamCase{"member_after_zero_padding", "one + bytes(100) + member(b'x')", false}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.label); });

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
