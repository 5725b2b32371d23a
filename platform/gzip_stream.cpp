#include "platform/gzip_stream.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/system_error.h"

namespace corvane::gunzip {
namespace {

// Output in large pieces is where ISA-L is fastest; the input needs less.
constexpr std::size_t inputChunk = std::size_t{1} << 18;
constexpr std::size_t outputChunk = std::size_t{1} << 20;

// `notAMember` is what an input that does not start a member there is called.
const char* meaningOf(int result, const char* notAMember) {
  switch (result) {
    case ISAL_INVALID_WRAPPER: return notAMember;
    case ISAL_UNSUPPORTED_METHOD: return "unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM: return "invalid compressed data: crc or length error";
    default: return "invalid compressed data";
  }
}

void writeAll(int output, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(output, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw SystemError("写入", "标准输出", errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// The input, read chunk by chunk into the decompression state's next_in and avail_in.
class Input {
 public:
  Input(const Source& source, inflate_state& state) : source_(source), state_(state), buffer_(inputChunk) {}

  // Bytes to decompress: false once the input is spent and at its end.
  bool available() {
    if (state_.avail_in > 0) return true;
    if (ended_) return false;
    const std::size_t got = source_(buffer_.data(), buffer_.size());
    ended_ = got == 0;
    state_.next_in = buffer_.data();
    state_.avail_in = static_cast<uint32_t>(got);
    return !ended_;
  }

  // The next input byte, taken.
  uint8_t byte() {
    if (!available()) throw DamagedStream("unexpected end of input");
    --state_.avail_in;
    return *state_.next_in++;
  }

 private:
  const Source& source_;
  inflate_state& state_;
  std::vector<uint8_t> buffer_;
  bool ended_ = false;
};

// The header of the member that starts at the input's next byte, read to its end and checked
// as gzip -d checks it, one byte at a time, so that a header may lie across any number of reads
// (ISA-L's own reader refuses a sound header CRC when a read cuts the header after its fourth byte).
void readMemberHeader(Input& input, const char* notAMember) {
  uint32_t crc = 0;
  const auto next = [&] {
    const uint8_t byte = input.byte();
    crc = crc32_gzip_refl(crc, &byte, 1);
    return byte;
  };
  if (next() != 0x1F || next() != 0x8B) throw DamagedStream(notAMember);
  if (next() != 8) throw DamagedStream("unsupported compression method");
  const uint8_t flags = next();
  if ((flags & 0xE0) != 0) throw DamagedStream("unsupported gzip flags");
  for (int i = 0; i < 6; ++i) next();  // modification time, extra flags, system
  if (flags & 0x04) {
    const uint8_t low = next();
    for (unsigned extra = low | unsigned{next()} << 8; extra > 0; --extra) next();
  }
  if (flags & 0x08) while (next() != 0) {}  // name
  if (flags & 0x10) while (next() != 0) {}  // comment
  if (flags & 0x02) {
    const uint32_t expected = crc & 0xFFFF;
    const unsigned low = input.byte();
    if ((low | unsigned{input.byte()} << 8) != expected) throw DamagedStream("invalid compressed data: header crc error");
  }
}

// Decompresses the member that starts at the state's next input byte, through its trailer.
void decompressMember(inflate_state& state, Input& input, std::vector<uint8_t>& out, const Sink& sink,
                      const char* notAMember) {
  readMemberHeader(input, notAMember);
  uint8_t* const nextIn = state.next_in;
  const uint32_t availIn = state.avail_in;
  isal_inflate_init(&state);
  state.next_in = nextIn;
  state.avail_in = availIn;
  // Raw deflate data, then the trailer's CRC-32 and length, which ISA-L checks.
  state.crc_flag = ISAL_GZIP_NO_HDR_VER;
  for (;;) {
    const uint32_t inBefore = state.avail_in;
    state.next_out = out.data();
    state.avail_out = static_cast<uint32_t>(out.size());
    const int result = isal_inflate(&state);
    const std::size_t produced = out.size() - state.avail_out;
    if (produced > 0) sink(out.data(), produced);
    if (result < 0 || result == ISAL_NEED_DICT) throw DamagedStream(meaningOf(result, notAMember));
    if (state.block_state == ISAL_BLOCK_FINISH) return;
    // A full output buffer may leave more to write from what was read; otherwise the input
    // was used up, or nothing moved at all.
    if (state.avail_out == 0) continue;
    if (state.avail_in > 0 && (state.avail_in != inBefore || produced > 0)) continue;
    if (state.avail_in > 0) throw DamagedStream("invalid compressed data");
    if (!input.available()) throw DamagedStream("unexpected end of input");
  }
}

}  // namespace

void decompress(const Source& source, const Sink& sink) {
  const auto state = std::make_unique<inflate_state>();
  state->avail_in = 0;
  Input in(source, *state);
  std::vector<uint8_t> out(outputChunk);

  if (!in.available()) throw DamagedStream("unexpected end of input");
  decompressMember(*state, in, out, sink, "not in gzip format");
  // After a member: the end, zero bytes to the end, or another member.
  while (in.available()) {
    if (*state->next_in != 0) {
      decompressMember(*state, in, out, sink, "trailing garbage after the last member");
      continue;
    }
    do {
      const uint8_t* const begin = state->next_in;
      if (std::any_of(begin, begin + state->avail_in, [](uint8_t byte) { return byte != 0; }))
        throw DamagedStream("trailing garbage after the last member");
      state->avail_in = 0;
    } while (in.available());
  }
}

void decompress(int input, int output) {
  decompress(
      [input](uint8_t* buffer, std::size_t capacity) {
        ssize_t got;
        while ((got = ::read(input, buffer, capacity)) < 0 && errno == EINTR) {
        }
        if (got < 0) throw SystemError("读取", "标准输入", errno);
        return static_cast<std::size_t>(got);
      },
      [output](const uint8_t* data, std::size_t size) { writeAll(output, data, size); });
}

}  // namespace corvane::gunzip
