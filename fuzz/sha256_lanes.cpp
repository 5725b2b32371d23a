// The side-by-side SHA-256 on any bytes, cut into up to 16 messages and fed in pieces of any
// number of blocks: every message must hash to what the crypto library says, on every kernel
// this processor runs.
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hashing/sha256_lanes.h"
#include "fuzz/invariant.h"

namespace {

using corvane::Sha256Lanes;

struct Message {
  const uint8_t* data;
  size_t size;
  size_t fed = 0;
  size_t piece;  // blocks per give
};

void check(Sha256Lanes::Kernel kernel, std::vector<Message> messages) {
  Sha256Lanes lanes(kernel);
  for (unsigned lane = 0; lane < messages.size(); ++lane) lanes.begin(lane);
  for (bool busy = true; busy;) {
    busy = false;
    for (unsigned lane = 0; lane < messages.size(); ++lane) {
      Message& m = messages[lane];
      if (lanes.finished(lane)) continue;
      busy = true;
      if (!lanes.hungry(lane)) continue;
      const size_t blocks = std::min((m.size - m.fed) / 64, m.piece);
      if (blocks > 0) {
        lanes.give(lane, m.data + m.fed, blocks);
        m.fed += 64 * blocks;
      } else {
        lanes.end(lane, m.data + m.fed, m.size - m.fed);
        m.fed = m.size;
      }
    }
    if (busy) lanes.step();
  }
  for (unsigned lane = 0; lane < messages.size(); ++lane) {
    unsigned char expected[32];
    SHA256(messages[lane].data, messages[lane].size, expected);
    const corvane::Sha256Value value = lanes.value(lane);
    FUZZ_EXPECT(std::memcmp(value.data(), expected, 32) == 0);
  }
}

}  // namespace

// The first byte gives the number of messages (1 to 16); each message then takes a length byte
// (times 8 bytes) and a piece byte, and its bytes follow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned count = 1 + data[0] % Sha256Lanes::lanes;
  size_t at = 1;
  std::vector<Message> messages;
  for (unsigned i = 0; i < count; ++i) {
    if (at + 2 > size) break;
    const size_t wanted = size_t{data[at]} * 8 + data[at] % 8;
    const size_t piece = 1 + data[at + 1] % 5;
    at += 2;
    const size_t length = std::min(wanted, size - at);
    messages.push_back({data + at, length, 0, piece});
    at += length;
  }
  if (messages.empty()) return 0;
  for (Sha256Lanes::Kernel kernel :
       {Sha256Lanes::Kernel::portable, Sha256Lanes::Kernel::avx2, Sha256Lanes::Kernel::avx512}) {
    if (Sha256Lanes::available(kernel)) check(kernel, messages);
  }
  return 0;
}
