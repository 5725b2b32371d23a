/*
 * Compresses SHA-256 blocks of up to sixteen independent messages together, through a portable
 * kernel or, on x86-64, an AVX2 or AVX-512 one picked at construction. Chaining words are stored
 * word by word across the lanes, so a row of the state loads straight into a vector register. A
 * lane goes from begin through give to end, while step runs the kernel over the smallest waiting
 * count among lanes with work and moves their states on. The batch hasher drives this from
 * readers, refilling hungry lanes from their chunks and reusing finished ones. A one-time probe
 * compares the best vector kernel with the single-stream hasher.
 */
#include "hashing/sha256_lanes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

#if defined(__x86_64__)
// GCC 12 takes the placeholder operand of some AVX-512 intrinsics for an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace corvane {

namespace {

// FIPS 180-4, 4.2.2 and 5.3.3.
constexpr uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr uint32_t initialValue[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Never hashed into a value: where a lane without blocks points during a vector step.
alignas(64) const unsigned char idleBlock[64] = {};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit word.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Put together byte by byte, so it needs no alignment and gives the same word on any host byte
// order. Widening before the shift keeps p[0] << 24 out of signed arithmetic.
uint32_t bigEndianWord(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One lane, block after block.
void compressPortable(uint32_t (&h)[8][Sha256Lanes::lanes], unsigned lane, const unsigned char* data,
                      std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, data += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = bigEndianWord(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      // Sums wrap modulo 2^32, as the algorithm wants and unsigned arithmetic gives. Word 16, for
      // example, comes from words 0, 1, 9 and 14.
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t v[8];
    // The lane's state is a column of h: its eight words lie sixteen entries apart.
    for (int i = 0; i < 8; ++i) v[i] = h[i][lane];
    for (int t = 0; t < 64; ++t) {
      const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const uint32_t t1 = v[7] + s1 + ch + roundConstants[t] + w[t];
      const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      // The words move down from the last to the first, so each is copied before it is
      // overwritten; v[4] needs the old v[3], and v[0] is replaced last.
      v[7] = v[6];
      v[6] = v[5];
      v[5] = v[4];
      v[4] = v[3] + t1;
      v[3] = v[2];
      v[2] = v[1];
      v[1] = v[0];
      v[0] = t1 + s0 + maj;
    }
    // Adding to the old state instead of replacing it is part of the compression function; the sum
    // is what the next block starts from.
    for (int i = 0; i < 8; ++i) h[i][lane] += v[i];
  }
}

#if defined(__x86_64__)

// The 64 rounds of one block on the working words a to h, for either vector kernel: ROUND(a, b,
// c, d, e, f, g, h, t) is its round t, SCHEDULE(t) puts its message word t in place of word
// t - 16. Written out, so that every message word's index is a constant and the words stay in
// registers.
#define CORVANE_EIGHT_ROUNDS(ROUND, t)     \
  ROUND(a, b, c, d, e, f, g, h, (t));     \
  ROUND(h, a, b, c, d, e, f, g, (t) + 1); \
  ROUND(g, h, a, b, c, d, e, f, (t) + 2); \
  ROUND(f, g, h, a, b, c, d, e, (t) + 3); \
  ROUND(e, f, g, h, a, b, c, d, (t) + 4); \
  ROUND(d, e, f, g, h, a, b, c, (t) + 5); \
  ROUND(c, d, e, f, g, h, a, b, (t) + 6); \
  ROUND(b, c, d, e, f, g, h, a, (t) + 7)

// The order matters: word t needs word t - 2, so the later words of a group read ones that the
// same group has just written.
#define CORVANE_EIGHT_SCHEDULED(SCHEDULE, t) \
  SCHEDULE(t);                               \
  SCHEDULE((t) + 1);                         \
  SCHEDULE((t) + 2);                         \
  SCHEDULE((t) + 3);                         \
  SCHEDULE((t) + 4);                         \
  SCHEDULE((t) + 5);                         \
  SCHEDULE((t) + 6);                         \
  SCHEDULE((t) + 7)

// Expects a to h and w[16] in the scope where it is expanded. Rounds 0 to 15 use the block's own
// words; from then on eight new words are made just before the eight rounds that use them, over
// words whose rounds are done. Eight rounds turn the names through a full circle, so after each
// group every working word is back in its own variable.
#define CORVANE_SIXTY_FOUR_ROUNDS(ROUND, SCHEDULE) \
  CORVANE_EIGHT_ROUNDS(ROUND, 0);                  \
  CORVANE_EIGHT_ROUNDS(ROUND, 8);                  \
  CORVANE_EIGHT_SCHEDULED(SCHEDULE, 16);           \
  CORVANE_EIGHT_ROUNDS(ROUND, 16);                 \
  CORVANE_EIGHT_SCHEDULED(SCHEDULE, 24);           \
  CORVANE_EIGHT_ROUNDS(ROUND, 24);                 \
  CORVANE_EIGHT_SCHEDULED(SCHEDULE, 32);           \
  CORVANE_EIGHT_ROUNDS(ROUND, 32);                 \
  CORVANE_EIGHT_SCHEDULED(SCHEDULE, 40);           \
  CORVANE_EIGHT_ROUNDS(ROUND, 40);                 \
  CORVANE_EIGHT_SCHEDULED(SCHEDULE, 48);           \
  CORVANE_EIGHT_ROUNDS(ROUND, 48);                 \
  CORVANE_EIGHT_SCHEDULED(SCHEDULE, 56);           \
  CORVANE_EIGHT_ROUNDS(ROUND, 56)

// Lets these functions use AVX-512 without the whole file being built for it. They may therefore
// run only where available() has said yes, which the Sha256Lanes constructor checks.
#define CORVANE_AVX512 __attribute__((target("avx512f,avx512bw")))

// The constant is the truth table of the three-way xor, indexed by the bits of a, b, c as a number
// from 0 to 7: bits 1, 2, 4 and 7 are set, the cases with an odd number of ones.
CORVANE_AVX512 inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }

// The 16 lanes' next block as the 16 message words, word t of every lane in w[t]: each lane's
// 64 bytes loaded as one row, its words turned to big-endian order, and the 16 x 16 matrix of
// words transposed.
CORVANE_AVX512 inline void loadWords(__m512i (&w)[16], const unsigned char* const* next, std::size_t offset) {
  // The byte shuffle works within each 128-bit part, so one pattern of sixteen indices is
  // repeated. Its lowest word, 0x00010203, lies in the register as 3, 2, 1, 0 and so reverses the
  // first four bytes.
  const __m512i byteSwap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  __m512i r[16];
  for (int l = 0; l < 16; ++l) r[l] = _mm512_shuffle_epi8(_mm512_loadu_si512(next[l] + offset), byteSwap);
  // Rows 4g..4g+3, word 4k+e of each, in 128-bit part k of u[4g+e].
  __m512i u[16];
  // Pairs of rows are interleaved by words, then the pairs by double words. For g = 0, part k of
  // t0 holds word 4k of rows 0 and 1, then word 4k+1 of both; t2 has the same from rows 2 and 3,
  // and their low halves joined give word 4k of rows 0 to 3 in u[0].
  for (int g = 0; g < 4; ++g) {
    const __m512i t0 = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
    const __m512i t1 = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
    const __m512i t2 = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
    const __m512i t3 = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
    u[4 * g] = _mm512_unpacklo_epi64(t0, t2);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
  }
  // Word 4k+e of all 16 rows: part k of u[e], u[4+e], u[8+e], u[12+e].
  for (int e = 0; e < 4; ++e) {
    // 0x44 takes parts 0 and 1 of both operands, 0xee parts 2 and 3.
    const __m512i v0 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0xee);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0xee);
    // 0x88 takes parts 0 and 2 of both operands, 0xdd parts 1 and 3. For e = 0, w[0] gets part 0
    // of u[0], u[4], u[8] and u[12], which is word 0 of rows 0 to 15 in lane order; w[4] gets
    // their part 1, word 4.
    w[e] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    w[4 + e] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
    w[8 + e] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    w[12 + e] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
  }
}

// No values are moved between the working words: only d and h are written, and the next round is
// called with the names shifted by one. h comes last because t1 is built from its old value. The
// ternary tables are 0xca, f where e has a one and g elsewhere, and 0xe8, the majority of a, b and
// c. The index into w is masked because just sixteen message words are kept.
#define CORVANE_ROUND(a, b, c, d, e, f, g, h, t)                                                        \
  do {                                                                                               \
    const __m512i s1 = xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25)); \
    const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xca);                                     \
    const __m512i t1 = _mm512_add_epi32(                                                            \
        _mm512_add_epi32(_mm512_add_epi32(h, s1), _mm512_add_epi32(ch, w[(t) & 15])),                 \
        _mm512_set1_epi32(static_cast<int>(roundConstants[t])));                                   \
    const __m512i s0 = xor3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22)); \
    const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xe8);                                    \
    d = _mm512_add_epi32(d, t1);                                                                     \
    h = _mm512_add_epi32(t1, _mm512_add_epi32(s0, maj));                                             \
  } while (0)

// Message word t (t >= 16) in place of word t - 16.
#define CORVANE_SCHEDULE(t)                                                                                    \
  do {                                                                                                         \
    const __m512i x15 = w[((t) - 15) & 15];                                                                    \
    const __m512i x2 = w[((t) - 2) & 15];                                                                      \
    const __m512i s0 = xor3(_mm512_ror_epi32(x15, 7), _mm512_ror_epi32(x15, 18), _mm512_srli_epi32(x15, 3));   \
    const __m512i s1 = xor3(_mm512_ror_epi32(x2, 17), _mm512_ror_epi32(x2, 19), _mm512_srli_epi32(x2, 10));    \
    w[(t) & 15] = _mm512_add_epi32(_mm512_add_epi32(w[(t) & 15], s0), _mm512_add_epi32(w[((t) - 7) & 15], s1)); \
  } while (0)

// `blocks` blocks on the lanes in `active`, from `from` on. The other lanes read an active
// lane's blocks, always there for as long, and their words are not stored.
CORVANE_AVX512 void compressAvx512(uint32_t (&state)[8][Sha256Lanes::lanes], const unsigned char* const* from,
                                   __mmask16 active, std::size_t blocks) {
  const unsigned char* next[16];
  const unsigned char* const standIn = from[__builtin_ctz(active)];
  // The pointers step() passes for inactive lanes reach a single 64-byte block, while `blocks` may
  // be larger, so they are replaced here and not read.
  for (int l = 0; l < 16; ++l) next[l] = (active >> l) & 1 ? from[l] : standIn;
  // These loads need 64-byte alignment: h_ is declared with it, and a row of sixteen words is
  // exactly 64 bytes, so every row has it. The state then stays in registers from block to block
  // until the stores at the end.
  __m512i a = _mm512_load_si512(state[0]), b = _mm512_load_si512(state[1]);
  __m512i c = _mm512_load_si512(state[2]), d = _mm512_load_si512(state[3]);
  __m512i e = _mm512_load_si512(state[4]), f = _mm512_load_si512(state[5]);
  __m512i g = _mm512_load_si512(state[6]), h = _mm512_load_si512(state[7]);
  for (std::size_t block = 0; block < blocks; ++block) {
    __m512i w[16];
    loadWords(w, next, 64 * block);
    // Kept for the addition after the rounds, which by then find each word under its own name
    // again.
    const __m512i before[8] = {a, b, c, d, e, f, g, h};
    CORVANE_SIXTY_FOUR_ROUNDS(CORVANE_ROUND, CORVANE_SCHEDULE);
    a = _mm512_add_epi32(a, before[0]), b = _mm512_add_epi32(b, before[1]), c = _mm512_add_epi32(c, before[2]);
    d = _mm512_add_epi32(d, before[3]), e = _mm512_add_epi32(e, before[4]), f = _mm512_add_epi32(f, before[5]);
    g = _mm512_add_epi32(g, before[6]), h = _mm512_add_epi32(h, before[7]);
  }
  // The mask matters for lanes that sit this step out: a finished lane's digest stays in these
  // rows until value() takes it.
  _mm512_mask_store_epi32(state[0], active, a), _mm512_mask_store_epi32(state[1], active, b);
  _mm512_mask_store_epi32(state[2], active, c), _mm512_mask_store_epi32(state[3], active, d);
  _mm512_mask_store_epi32(state[4], active, e), _mm512_mask_store_epi32(state[5], active, f);
  _mm512_mask_store_epi32(state[6], active, g), _mm512_mask_store_epi32(state[7], active, h);
}

#undef CORVANE_SCHEDULE
#undef CORVANE_ROUND

#define CORVANE_AVX2 __attribute__((target("avx2")))

// AVX2 has no rotate for 32-bit words, so it is made from two shifts.
CORVANE_AVX2 inline __m256i ror8(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

// As loadWords above for the 8 lanes of an AVX2 register: each lane's block as two rows of
// eight words, each set of rows transposed as an 8 x 8 matrix.
CORVANE_AVX2 inline void loadWords8(__m256i (&w)[16], const unsigned char* const* next, std::size_t offset) {
  const __m256i byteSwap = _mm256_set_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203, 0x0c0d0e0f,
                                            0x08090a0b, 0x04050607, 0x00010203);
  // A 64-byte block fills two 32-byte rows: the first pass yields w[0] to w[7], the second w[8] to
  // w[15].
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int l = 0; l < 8; ++l) {
      r[l] = _mm256_shuffle_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next[l] + offset + 32 * half)), byteSwap);
    }
    // Rows 4g..4g+3, word 4k+e of each, in 128-bit half k of u[4g+e].
    __m256i u[8];
    for (int g = 0; g < 2; ++g) {
      const __m256i t0 = _mm256_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
      const __m256i t1 = _mm256_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
      const __m256i t2 = _mm256_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
      const __m256i t3 = _mm256_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
      u[4 * g] = _mm256_unpacklo_epi64(t0, t2);
      u[4 * g + 1] = _mm256_unpackhi_epi64(t0, t2);
      u[4 * g + 2] = _mm256_unpacklo_epi64(t1, t3);
      u[4 * g + 3] = _mm256_unpackhi_epi64(t1, t3);
    }
    for (int e = 0; e < 4; ++e) {
      // 0x20 joins the low halves of both operands, 0x31 the high halves. In the second pass with
      // e = 2, w[10] and w[14] are written, each holding its word of all eight lanes.
      w[8 * half + e] = _mm256_permute2x128_si256(u[e], u[4 + e], 0x20);
      w[8 * half + 4 + e] = _mm256_permute2x128_si256(u[e], u[4 + e], 0x31);
    }
  }
}

// The same renaming scheme as CORVANE_ROUND. Without ternary logic the choice is spelt out,
// andnot(e, g) being ~e & g, and the majority is written as (a & b) | (c & (a | b)).
#define CORVANE_ROUND8(a, b, c, d, e, f, g, h, t)                                                           \
  do {                                                                                                  \
    const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(ror8(e, 6), ror8(e, 11)), ror8(e, 25));         \
    const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));              \
    const __m256i t1 = _mm256_add_epi32(                                                               \
        _mm256_add_epi32(_mm256_add_epi32(h, s1), _mm256_add_epi32(ch, w[(t) & 15])),                    \
        _mm256_set1_epi32(static_cast<int>(roundConstants[t])));                                      \
    const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(ror8(a, 2), ror8(a, 13)), ror8(a, 22));         \
    const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b))); \
    d = _mm256_add_epi32(d, t1);                                                                        \
    h = _mm256_add_epi32(t1, _mm256_add_epi32(s0, maj));                                                \
  } while (0)

// w is a ring of sixteen words: slot t & 15 still holds word t - 16 when it is read, and then
// takes word t. For t = 16, slots 1, 14 and 9 are read and slot 0 is replaced.
#define CORVANE_SCHEDULE8(t)                                                                                       \
  do {                                                                                                             \
    const __m256i x15 = w[((t) - 15) & 15];                                                                        \
    const __m256i x2 = w[((t) - 2) & 15];                                                                          \
    const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(ror8(x15, 7), ror8(x15, 18)), _mm256_srli_epi32(x15, 3));  \
    const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(ror8(x2, 17), ror8(x2, 19)), _mm256_srli_epi32(x2, 10));   \
    w[(t) & 15] = _mm256_add_epi32(_mm256_add_epi32(w[(t) & 15], s0), _mm256_add_epi32(w[((t) - 7) & 15], s1));     \
  } while (0)

// `blocks` blocks on lanes `first` to `first` + 7, those of them in `active` (at least one)
// keeping the result, as compressAvx512 does for sixteen.
CORVANE_AVX2 void compressAvx2(uint32_t (&state)[8][Sha256Lanes::lanes], unsigned first,
                               const unsigned char* const* from, uint32_t active, std::size_t blocks) {
  const unsigned char* next[8];
  const unsigned char* const standIn = from[first + __builtin_ctz(active >> first)];
  for (unsigned l = 0; l < 8; ++l) next[l] = (active >> (first + l)) & 1 ? from[first + l] : standIn;
#define CORVANE_ROW(i) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&state[i][first]))
  // Unaligned loads, so that `first` can be 0 or 8: the second half of a row starts 32 bytes in.
  __m256i a = CORVANE_ROW(0), b = CORVANE_ROW(1), c = CORVANE_ROW(2), d = CORVANE_ROW(3);
  __m256i e = CORVANE_ROW(4), f = CORVANE_ROW(5), g = CORVANE_ROW(6), h = CORVANE_ROW(7);
#undef CORVANE_ROW
  for (std::size_t block = 0; block < blocks; ++block) {
    __m256i w[16];
    loadWords8(w, next, 64 * block);
    const __m256i before[8] = {a, b, c, d, e, f, g, h};
    CORVANE_SIXTY_FOUR_ROUNDS(CORVANE_ROUND8, CORVANE_SCHEDULE8);
    a = _mm256_add_epi32(a, before[0]), b = _mm256_add_epi32(b, before[1]), c = _mm256_add_epi32(c, before[2]);
    d = _mm256_add_epi32(d, before[3]), e = _mm256_add_epi32(e, before[4]), f = _mm256_add_epi32(f, before[5]);
    g = _mm256_add_epi32(g, before[6]), h = _mm256_add_epi32(h, before[7]);
  }
  // Only the active lanes' words are stored.
  const __m256i mask = _mm256_cmpgt_epi32(
      _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(active >> first)), _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128)),
      _mm256_setzero_si256());
  const __m256i words[8] = {a, b, c, d, e, f, g, h};
  // A word is stored where its mask word has the top bit set. With active >> first equal to 5 the
  // compare gives all ones for lanes first and first + 2, and the other six keep what they hold;
  // bits beyond the eighth match none of the tested ones.
  for (int i = 0; i < 8; ++i) _mm256_maskstore_epi32(reinterpret_cast<int*>(&state[i][first]), mask, words[i]);
}

#undef CORVANE_SCHEDULE8
#undef CORVANE_ROUND8
#undef CORVANE_SIXTY_FOUR_ROUNDS
#undef CORVANE_EIGHT_SCHEDULED
#undef CORVANE_EIGHT_ROUNDS

// Both features are needed: the byte shuffle on 512-bit registers in loadWords belongs to
// AVX512BW, the rest to the foundation set.
bool hasAvx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }
bool hasAvx2() { return __builtin_cpu_supports("avx2"); }

#else

// The vector kernels are compiled for x86-64 alone, so elsewhere best() comes down to the portable
// one.
bool hasAvx512() { return false; }
bool hasAvx2() { return false; }

#endif

// The measurement behind worthwhile(): sixteen messages of this size, small files as a tree
// holds them, each read into a chunk as a file would be; the shortest of a few rounds counts.
constexpr std::size_t probeMessage = 16384;
constexpr int probeRounds = 5;

bool lanesMeasuredFaster(Sha256Lanes::Kernel kernel) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t count = Sha256Lanes::lanes;
  std::vector<char> bytes(count * probeMessage);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  std::vector<char> chunk(probeMessage);
  // Batch, stream and buffers are made before the clock starts, so setting them up is not counted
  // for either side.
  Sha256Batch batch(kernel);
  Sha256Stream stream;
  Clock::duration lanesTime = Clock::duration::max();
  Clock::duration streamTime = Clock::duration::max();
  for (int round = 0; round < probeRounds; ++round) {
    const Clock::time_point start = Clock::now();
    batch.hash(count, [&](std::size_t index) -> Sha256Batch::Read {
      return [at = bytes.data() + index * probeMessage, left = probeMessage](char* buffer,
                                                                              std::size_t capacity) mutable {
        // The reader keeps its own position between calls. A message of 16384 bytes fits the
        // lane's chunk, so the first call delivers all of it and the second returns 0, which ends
        // the message.
        const std::size_t size = std::min(left, capacity);
        std::memcpy(buffer, at, size);
        at += size;
        left -= size;
        return size;
      };
    });
    const Clock::time_point middle = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      // The stream pays for a copy into a chunk just as the batch's readers do, so that the two
      // times compare the same work.
      std::memcpy(chunk.data(), bytes.data() + i * probeMessage, probeMessage);
      stream.update(chunk.data(), probeMessage);
      stream.finishValue();
    }
    const Clock::time_point end = Clock::now();
    // Interruptions by other work lengthen a round, so the minimum is the least disturbed figure.
    lanesTime = std::min(lanesTime, middle - start);
    streamTime = std::min(streamTime, end - middle);
  }
  // A tie goes to the single stream.
  return lanesTime < streamTime;
}

}  // namespace

bool Sha256Lanes::available(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return true;
    case Kernel::avx2:
      return hasAvx2();
    case Kernel::avx512:
      return hasAvx512();
  }
  // Reached only by a value that names none of the kernels.
  return false;
}

// Chosen by what the processor supports, widest first, without any timing; the comparison with the
// single stream is left to worthwhile().
Sha256Lanes::Kernel Sha256Lanes::best() {
  if (hasAvx512()) return Kernel::avx512;
  if (hasAvx2()) return Kernel::avx2;
  return Kernel::portable;
}

bool Sha256Lanes::worthwhile() {
  // The language runs this initialiser once and makes other threads that arrive meanwhile wait for
  // it. Where best() is the portable kernel, the && gives false without measuring.
  static const bool worth = best() != Kernel::portable && lanesMeasuredFaster(best());
  return worth;
}

Sha256Lanes::Sha256Lanes(Kernel kernel) : kernel_(kernel) {
  // Checked here so that step() can run kernel_ without asking again; vector instructions the
  // processor lacks would end the process.
  if (!available(kernel)) throw std::logic_error("SHA-256 lanes: kernel not available on this processor");
  std::fill(std::begin(state_), std::end(state_), LaneState::idle);
  std::fill(std::begin(next_), std::end(next_), idleBlock);
  std::fill(std::begin(waiting_), std::end(waiting_), 0);
  std::fill(std::begin(length_), std::end(length_), 0);
  // The vector kernels load whole rows, including the words of lanes never begun, so these need
  // defined values.
  for (auto& word : h_) std::fill(std::begin(word), std::end(word), 0);
}

// Touches one column of h_ and the lane's own entries, so other lanes may be in the middle of
// their messages. The length has to go back to zero, since end() writes it into the padding.
void Sha256Lanes::begin(unsigned lane) {
  for (int i = 0; i < 8; ++i) h_[i][lane] = initialValue[i];
  next_[lane] = idleBlock;
  waiting_[lane] = 0;
  length_[lane] = 0;
  state_[lane] = LaneState::hungry;
}

void Sha256Lanes::give(unsigned lane, const void* blocks, std::size_t count) {
  // Leaves the lane hungry. Marked as fed with nothing waiting, it would be passed over by every
  // step and never ask for more.
  if (count == 0) return;
  // Pointer and count are replaced, not queued, so blocks still waiting would be lost; hence the
  // rule that the lane must be hungry.
  next_[lane] = static_cast<const unsigned char*>(blocks);
  waiting_[lane] = count;
  length_[lane] += 64 * uint64_t{count};
  state_[lane] = LaneState::fed;
}

void Sha256Lanes::end(unsigned lane, const void* last, std::size_t size) {
  unsigned char* out = last_[lane];
  std::memcpy(out, last, size);
  // The padding carries the message length in bits, including these last bytes, which length_ does
  // not count yet.
  const uint64_t bits = 8 * (length_[lane] + size);
  // The 0x80 byte and the 8 length bytes must follow the data. With 55 bytes that makes 55 + 1 + 8
  // = 64, one full block; 56 bytes need a second.
  const std::size_t padded = size < 56 ? 64 : 128;
  std::memset(out + size, 0, padded - size);
  // Set after the zeros, which cover this position too.
  out[size] = 0x80;
  // The length goes at the very end, most significant byte first. A message of 3 bytes has 24
  // bits, so out[63] is 0x18 and the seven bytes before it are zero.
  for (int i = 0; i < 8; ++i) out[padded - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  length_[lane] += size;
  next_[lane] = out;
  waiting_[lane] = padded / 64;
  state_[lane] = LaneState::ending;
}

// All active lanes advance by the same number of blocks, the smallest waiting count. With 5 blocks
// waiting on one lane and 2 on another, the step does 2 and returns 2: the first lane keeps 3, the
// second turns hungry, or finished if it was ending.
std::size_t Sha256Lanes::step() {
  std::size_t blocks = SIZE_MAX;
  uint32_t active = 0;
  for (unsigned lane = 0; lane < lanes; ++lane) {
    // The count alone does not decide, because release() changes just the state and may leave
    // blocks counted as waiting.
    if (waiting_[lane] == 0 || (state_[lane] != LaneState::fed && state_[lane] != LaneState::ending)) continue;
    blocks = std::min(blocks, waiting_[lane]);
    active |= 1u << lane;
  }
  if (active == 0) return 0;

  const unsigned char* next[lanes];
  for (unsigned lane = 0; lane < lanes; ++lane) next[lane] = (active >> lane) & 1 ? next_[lane] : idleBlock;
#if defined(__x86_64__)
  if (kernel_ == Kernel::avx512) {
    compressAvx512(h_, next, static_cast<__mmask16>(active), blocks);
  } else if (kernel_ == Kernel::avx2) {
    // Each half of the lanes that has work, eight at a time.
    if (active & 0xff) compressAvx2(h_, 0, next, active, blocks);
    if (active & 0xff00) compressAvx2(h_, 8, next, active, blocks);
  } else
#endif
  {
    for (unsigned lane = 0; lane < lanes; ++lane) {
      if ((active >> lane) & 1) compressPortable(h_, lane, next_[lane], blocks);
    }
  }

  for (unsigned lane = 0; lane < lanes; ++lane) {
    if (!((active >> lane) & 1)) continue;
    next_[lane] += 64 * blocks;
    waiting_[lane] -= blocks;
    // The two states with blocks waiting differ here: an ending lane has had its padding
    // compressed and holds its digest, a fed one needs more data.
    if (waiting_[lane] == 0) state_[lane] = state_[lane] == LaneState::ending ? LaneState::finished : LaneState::hungry;
  }
  return blocks;
}

// Gives the digest once the lane is finished; before that the words are an intermediate state.
// Each word is written most significant byte first, so 0x6a09e667 becomes 6a 09 e6 67.
Sha256Value Sha256Lanes::value(unsigned lane) const {
  Sha256Value out{};
  for (int i = 0; i < 8; ++i) {
    const uint32_t word = h_[i][lane];
    out[4 * i] = static_cast<unsigned char>(word >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(word >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(word >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(word);
  }
  return out;
}

// One allocation of 16 x 32768 bytes, 512 KiB, lane l owning the part from l * chunkSize on. It
// starts uninitialised; feed() hands over just the bytes a reader has delivered.
Sha256Batch::Sha256Batch(Sha256Lanes::Kernel kernel)
    : lanes_(kernel), chunks_(new char[Sha256Lanes::lanes * chunkSize]) {}

Sha256Batch::~Sha256Batch() = default;

std::vector<std::optional<Sha256Value>> Sha256Batch::hash(std::size_t count, const Open& open) {
  constexpr unsigned laneCount = Sha256Lanes::lanes;
  // A lane is busy from the opening of its message until the value is taken or the message
  // dropped, so also after its reader is gone and the padding is still being hashed.
  struct Lane {
    Read read;
    std::size_t index = 0;
    std::size_t carried = 0;   // bytes after the blocks handed over, not yet a whole block
    std::size_t consumed = 0;  // bytes at the chunk's front handed over as blocks
    bool busy = false;
  };
  // All start as nullopt, which is what skipped messages keep.
  std::vector<std::optional<Sha256Value>> values(count);
  Lane lane[laneCount];
  std::size_t next = 0;
  std::size_t failedAt = count;  // the earliest message known to have failed
  std::exception_ptr failure;

  // Clearing the reader frees what it holds at once, and releasing the lane keeps its remaining
  // blocks out of later steps.
  const auto drop = [&](unsigned l) {
    lane[l].read = nullptr;
    lane[l].busy = false;
    lanes_.release(l);
  };
  // Lanes with earlier messages go on, since one of them may still fail and then counts instead.
  // If message 5 fails while 3, 4 and 7 are running, 7 is dropped; should 3 fail later, its error
  // replaces that of 5 and 4 is dropped too.
  const auto fail = [&](std::size_t index, std::exception_ptr error) {
    if (index >= failedAt) return;
    failedAt = index;
    failure = std::move(error);
    // What comes after the earliest failure no longer counts.
    for (unsigned l = 0; l < laneCount; ++l) {
      if (lane[l].busy && lane[l].index > index) drop(l);
    }
  };
  const auto startNext = [&](unsigned l) {
    // failedAt starts as count, so one bound stops both at the end of the batch and after a
    // failure. The loop passes over messages without a reader; if none is left, the lane stays not
    // busy.
    while (next < failedAt) {
      const std::size_t index = next++;
      Read read;
      try {
        read = open(index);
      } catch (...) {
        fail(index, std::current_exception());
        return;
      }
      if (!read) continue;
      lane[l] = {std::move(read), index, 0, 0, true};
      lanes_.begin(l);
      return;
    }
  };
  // The lane's next chunk handed over, or the end of its message.
  const auto feed = [&](unsigned l) {
    // Called only for a hungry lane: until then the steps still read from this chunk, and moving
    // or refilling it would change blocks not yet hashed.
    Lane& at = lane[l];
    char* chunk = chunks_.get() + l * chunkSize;
    // The tail short of a block goes to the front, to be completed by the next read. When nothing
    // was handed over, source and target are the same place, which memmove allows.
    if (at.carried > 0) std::memmove(chunk, chunk + at.consumed, at.carried);
    at.consumed = 0;
    std::size_t got = 0;
    try {
      // At most 63 bytes are carried, so the capacity is never 0 and a result of 0 can only mean
      // the end of the message.
      got = at.read(chunk + at.carried, chunkSize - at.carried);
    } catch (...) {
      const std::size_t index = at.index;
      // Dropped here because fail() drops lanes of later messages, not the one that failed.
      drop(l);
      fail(index, std::current_exception());
      return;
    }
    if (got == 0) {
      // The carried bytes are fewer than 64, as end() requires, and it copies them. The lane stays
      // busy until its value is taken.
      lanes_.end(l, chunk, at.carried);
      at.read = nullptr;
      return;
    }
    const std::size_t bytes = at.carried + got;
    // A first read of 100 bytes hands over 64 and carries 36. If the next read gives 20, the 56
    // bytes make no block, nothing is handed over and the lane is still hungry.
    at.carried = bytes % 64;
    at.consumed = bytes - at.carried;
    if (at.consumed > 0) lanes_.give(l, chunk, at.consumed / 64);
  };

  for (unsigned l = 0; l < laneCount; ++l) startNext(l);
  for (;;) {
    bool any = false;
    for (unsigned l = 0; l < laneCount; ++l) {
      if (!lane[l].busy) continue;
      if (lanes_.finished(l)) {
        values[lane[l].index] = lanes_.value(l);
        // The lane is freed before startNext() fills it again, and the new message is fed in this
        // same pass, so the lane does not miss the coming step.
        drop(l);
        startNext(l);
        if (!lane[l].busy) continue;
      }
      // A read that gave less than a block leaves the lane hungry: it reads again.
      while (lane[l].busy && lanes_.hungry(l)) feed(l);
      any = any || lane[l].busy;
    }
    if (!any) break;
    // Each lane still busy now has blocks waiting, so the step makes progress. `any` may have
    // counted a lane that a later one's failure then dropped; if no work is left, step() returns 0
    // and the next pass ends the loop.
    lanes_.step();
  }
  // Held back until the loop is over, when all messages before the failed one have run to their
  // end and no earlier failure can turn up.
  if (failure) std::rethrow_exception(failure);
  return values;
}

}  // namespace corvane
