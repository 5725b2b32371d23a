// The gzip decoder on sound and damaged streams, each verdict beside the system's gzip -d on the
// same bytes: read from a descriptor in the decoder's own chunks, and from a source that hands
// it three bytes at a time, so that every header field and trailer lies across reads.
#include "platform/gzip_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/system_error.h"
#include "platform/process.h"
#include "tests/support/temp_tree.h"

namespace corvane::gunzip {
namespace {

// Writes the bytes of `expression` to `path`; `payload` is 600 KiB of data, half of it random,
// and `member(data, ...)` one gzip member of `data` with the optional header fields given.
void writeStream(const std::string& path, const std::string& expression) {
  test::TempDir scripts;
  test::writeFile(scripts / "make.py",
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
  const platform::ProcessOutput made = platform::runProcess("/usr/bin/python3", {scripts / "make.py", path, expression});
  ASSERT_EQ(made.status, 0) << expression << "\n" << made.bytes;
}

// A descriptor of `path` for reading, or for writing a new file.
int opened(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

// What the decoder makes of the file at `path`, or nothing when it refuses it as damaged;
// `piece` bytes at a time from a source, or (0) from the descriptor itself.
std::optional<std::string> decoded(const std::string& path, std::size_t piece, const std::string& scratch) {
  const int input = opened(path, O_RDONLY);
  std::optional<std::string> result;
  try {
    if (piece == 0) {
      const int output = opened(scratch, O_WRONLY | O_CREAT | O_TRUNC);
      try {
        decompress(input, output);
      } catch (...) {
        ::close(output);
        throw;
      }
      ::close(output);
      result = test::readFile(scratch);
    } else {
      std::string out;
      decompress(
          [&](uint8_t* buffer, std::size_t capacity) {
            const ssize_t got = ::read(input, buffer, std::min(capacity, piece));
            if (got < 0) throw std::runtime_error("read failed");
            return static_cast<std::size_t>(got);
          },
          [&](const uint8_t* data, std::size_t size) { out.append(reinterpret_cast<const char*>(data), size); });
      result = std::move(out);
    }
  } catch (const DamagedStream&) {
  }
  ::close(input);
  return result;
}

struct StreamCase {
  const char* label;
  std::string bytes;  // the Python expression of the stream
  bool sound;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.label; }

class GzipStream : public testing::TestWithParam<StreamCase> {};

TEST_P(GzipStream, AcceptsExactlyWhatGzipAccepts) {
  const StreamCase& c = GetParam();
  test::TempDir work;
  const std::string stream = work / "stream.gz";
  writeStream(stream, c.bytes);
  const int input = opened(stream, O_RDONLY);
  const platform::ProcessOutput gzip = platform::runProcess("/usr/bin/gzip", {"-dc"}, input);
  ::close(input);
  ASSERT_EQ(gzip.status == 0, c.sound) << "the system's gzip disagrees with the case";

  for (const std::size_t piece : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(piece == 0 ? "from the descriptor" : "three bytes at a time");
    const std::optional<std::string> out = decoded(stream, piece, work / "out");
    EXPECT_EQ(out.has_value(), c.sound);
    if (c.sound && out) {
      EXPECT_TRUE(*out == gzip.bytes) << "output differs from gzip's";
    }
  }
}

// Reads from a descriptor are 256 KiB: the rows "across_a_read" put a member's header across two
// of them.
INSTANTIATE_TEST_SUITE_P(
    Table, GzipStream,
    testing::Values(
        StreamCase{"one_member", "one", true},
        StreamCase{"members_one_after_another", "member(payload[:1000]) + member(b'') + member(payload[1000:])", true},
        StreamCase{"every_header_field", "member(payload, extra=b'ab', name=b'n', comment=b'c', hcrc=True)", true},
        StreamCase{"zero_padding_after", "one + bytes(10000)", true},
        StreamCase{"magic_across_a_read", "ending_at(262143) + one", true},
        StreamCase{"header_crc_across_a_read", "ending_at(262136) + member(payload, name=b'a.tar', hcrc=True)", true},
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

// A descriptor that cannot be read or written is a SystemError, not a damaged stream; what the
// source or the sink throws reaches the caller as it was thrown.
TEST(GzipStreamFailures, ReadWriteAndCallerFailuresPassThrough) {
  test::TempDir work;
  writeStream(work / "stream.gz", "one");
  const int input = opened(work / "stream.gz", O_RDONLY);
  const int readOnly = opened(work / "stream.gz", O_RDONLY);
  EXPECT_THROW(decompress(input, readOnly), SystemError);
  const int writeOnly = opened(work / "out", O_WRONLY | O_CREAT);
  EXPECT_THROW(decompress(writeOnly, writeOnly), SystemError);
  ::close(input);
  ::close(readOnly);
  ::close(writeOnly);

  struct Refused {};
  EXPECT_THROW(decompress([](uint8_t*, std::size_t) -> std::size_t { throw Refused{}; },
                          [](const uint8_t*, std::size_t) {}),
               Refused);
  const std::string whole = test::readFile(work / "stream.gz");
  std::size_t at = 0;
  EXPECT_THROW(decompress(
                   [&](uint8_t* buffer, std::size_t capacity) {
                     const std::size_t n = std::min(capacity, whole.size() - at);
                     std::memcpy(buffer, whole.data() + at, n);
                     at += n;
                     return n;
                   },
                   [](const uint8_t*, std::size_t) { throw Refused{}; }),
               Refused);
}

}  // namespace
}  // namespace corvane::gunzip
