/*
 * Checks SHA-256 computed over several lanes at once against OpenSSL's one-shot SHA256, for each
 * kernel this processor can run. The tests drive Sha256Lanes directly through begin, give or end,
 * step, value and release, or let Sha256Batch pull bytes from reader callbacks. Messages come from
 * fixed seeds, so a failure repeats with the same bytes. Two further tests cover the answer of
 * worthwhile() across threads and the way FileRuns groups files by count and size.
 */
#include "hashing/sha256_lanes.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using Kernel = Sha256Lanes::Kernel;

Sha256Value reference(const std::string& message) {
  Sha256Value value{};
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), value.data());
  return value;
}

// Takes one generator draw per byte and keeps its low eight bits, so adding or reordering messages
// in a test changes the bytes of the later ones.
std::string randomBytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The portable kernel is listed unconditionally, so the loops over this list run at least once; a
// vector kernel is left out where the processor lacks it.
std::vector<Kernel> kernelsHere() {
  std::vector<Kernel> kernels{Kernel::portable};
  for (Kernel vector : {Kernel::avx2, Kernel::avx512}) {
    if (Sha256Lanes::available(vector)) kernels.push_back(vector);
  }
  return kernels;
}

std::string kernelName(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return "portable";
    case Kernel::avx2:
      return "avx2";
    case Kernel::avx512:
      return "avx512";
  }
  return "?";
}

// Feeds each message to its own lane in pieces of up to `piece` blocks, refilling lanes as they
// get hungry, as a reader of many files does; every message must come out as its SHA-256.
std::vector<Sha256Value> hashSideBySide(Kernel kernel, const std::vector<std::string>& messages,
                                        std::size_t piece, bool refillLanes) {
  // Needs `piece` of at least 1: with 0 no block would be given and whole messages would go to
  // end().
  Sha256Lanes lanes(kernel);
  std::vector<Sha256Value> values(messages.size());
  std::vector<std::size_t> position(messages.size(), 0);
  // The message each lane is hashing, or -1 for an idle lane, which the loop below passes over.
  std::vector<int> laneOf(Sha256Lanes::lanes, -1);
  std::size_t next = 0;
  const auto fill = [&](unsigned lane) {
    if (next >= messages.size()) return;
    laneOf[lane] = static_cast<int>(next++);
    lanes.begin(lane);
  };
  for (unsigned lane = 0; lane < Sha256Lanes::lanes; ++lane) fill(lane);
  for (;;) {
    bool anyBusy = false;
    for (unsigned lane = 0; lane < Sha256Lanes::lanes; ++lane) {
      if (laneOf[lane] < 0) continue;
      const auto m = static_cast<std::size_t>(laneOf[lane]);
      if (lanes.finished(lane)) {
        // The value is read before release() gives up the lane, and filed under the message's
        // index because lanes finish in any order.
        values[m] = lanes.value(lane);
        lanes.release(lane);
        laneOf[lane] = -1;
        if (refillLanes) fill(lane);
        if (laneOf[lane] < 0) continue;
      }
      anyBusy = true;
      // Read again rather than reusing `m`, since a refill just above may have put another message
      // in this lane.
      const std::size_t index = static_cast<std::size_t>(laneOf[lane]);
      if (!lanes.hungry(lane)) continue;
      const std::string& message = messages[index];
      const std::size_t left = message.size() - position[index];
      // Only whole blocks go to give(); the rest, under 64 bytes, goes to end(). With pieces of 1
      // block, 129 bytes go as 64, 64, then a tail of 1; 128 bytes end with a tail of 0.
      const std::size_t blocks = std::min(left / 64, piece);
      if (blocks > 0) {
        lanes.give(lane, message.data() + position[index], blocks);
        position[index] += 64 * blocks;
      } else {
        lanes.end(lane, message.data() + position[index], left);
        position[index] = message.size();
      }
    }
    // With refilling, a lane goes idle only when no messages remain, so this ends the loop.
    // Without it, the next group starts here, once the whole previous group has finished.
    if (!anyBusy) {
      if (next >= messages.size()) break;
      for (unsigned lane = 0; lane < Sha256Lanes::lanes; ++lane) fill(lane);
      continue;
    }
    lanes.step();
  }
  return values;
}

TEST(Sha256Lanes, EveryLengthAroundTheBlockAndPaddingEdgesGivesTheSha256) {
  std::mt19937 random(7);
  std::vector<std::string> messages;
  // Padding adds one byte and an eight-byte length: 55 bytes still fit one block (55 + 1 + 8 = 64)
  // and 56 need a second, as 119 and 120 do one block later. The last size is 1024 whole blocks,
  // the largest piece, plus 17 bytes.
  for (std::size_t size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65536 + 17}) {
    messages.push_back(randomBytes(random, size));
  }
  messages.push_back("abc");
  for (Kernel kernel : kernelsHere()) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1024}}) {
      for (bool refill : {false, true}) {
        const std::vector<Sha256Value> values = hashSideBySide(kernel, messages, piece, refill);
        for (std::size_t i = 0; i < messages.size(); ++i) {
          EXPECT_EQ(values[i], reference(messages[i]))
              << kernelName(kernel) << ", pieces of " << piece << " blocks, message " << i << " of "
              << messages[i].size() << " bytes";
        }
      }
    }
  }
}

TEST(Sha256Lanes, KnownValueAndLanesLeftIdleOrStartedLateAreUntouchedByOthers) {
  const std::string abc = "abc";
  const Sha256Value expected = reference(abc);
  // Checks the first and last byte of the well-known digest of "abc", so that the reference itself
  // is tested too.
  EXPECT_EQ(expected[0], 0xba);
  EXPECT_EQ(expected[31], 0xad);
  std::mt19937 random(11);
  for (Kernel kernel : kernelsHere()) {
    // One busy lane among idle ones, then a lane begun while another is halfway.
    Sha256Lanes lanes(kernel);
    const std::string big = randomBytes(random, 64 * 50);
    lanes.begin(5);
    lanes.give(5, big.data(), 25);
    EXPECT_EQ(lanes.step(), 25u);
    EXPECT_TRUE(lanes.hungry(5));
    lanes.begin(9);
    lanes.end(9, abc.data(), abc.size());
    lanes.give(5, big.data() + 64 * 25, 25);
    // A step goes only as far as the busy lane with the least in hand: lane 9 has one padded
    // block, lane 5 has 25, so the result is 1 and 24 remain for lane 5.
    EXPECT_EQ(lanes.step(), 1u);
    EXPECT_TRUE(lanes.finished(9));
    EXPECT_EQ(lanes.value(9), expected) << kernelName(kernel);
    EXPECT_EQ(lanes.step(), 24u);
    // The 3200 bytes are exactly 50 blocks, all given already, so the tail is empty and only
    // padding is left to hash.
    lanes.end(5, "", 0);
    lanes.step();
    EXPECT_TRUE(lanes.finished(5));
    EXPECT_EQ(lanes.value(5), reference(big)) << kernelName(kernel);
    // Both lanes are finished but not released; neither has blocks left, so nothing advances.
    EXPECT_EQ(lanes.step(), 0u);
  }
}

TEST(Sha256Lanes, ManyRandomMessagesThroughEveryKernelAgree) {
  std::mt19937 random(3);
  std::vector<std::string> messages;
  for (int i = 0; i < 120; ++i) messages.push_back(randomBytes(random, random() % 9000));
  for (Kernel kernel : kernelsHere()) {
    const std::vector<Sha256Value> values = hashSideBySide(kernel, messages, 7, true);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(values[i], reference(messages[i])) << kernelName(kernel) << ", message " << i;
    }
  }
}

// Readers that give their bytes in pieces of any size, some shorter than a block, so that a
// lane carries the bytes of a block over from one read to the next; and messages skipped.
TEST(Sha256Batch, ShortReadsAndSkippedMessagesGiveEachValueInItsPlace) {
  std::mt19937 random(5);
  std::vector<std::string> messages;
  for (int i = 0; i < 40; ++i) messages.push_back(randomBytes(random, random() % 70000));
  for (Kernel kernel : kernelsHere()) {
    Sha256Batch batch(kernel);
    // The second pass reuses the same batch, so state left over from the first would show as wrong
    // values.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::size_t> opened;
      const std::vector<std::optional<Sha256Value>> values =
          batch.hash(messages.size(), [&](std::size_t index) -> Sha256Batch::Read {
            opened.push_back(index);
            // An empty reader marks a message as skipped, and its result must be an empty
            // optional. The index is recorded before this, so skipped messages count in the order
            // check below.
            if (index % 7 == 3) return {};
            // The offset and generator are shared by copies of the reader, and outlive this
            // callback. Seeding by index repeats the same read sizes in both passes and for each
            // kernel.
            auto at = std::make_shared<std::size_t>(0);
            auto seed = std::make_shared<std::mt19937>(static_cast<unsigned>(index));
            return [&, index, at, seed](char* buffer, std::size_t capacity) {
              const std::string& message = messages[index];
              // About a third of the reads ask for 1 to 63 bytes, the others for the full
              // capacity, both capped by what is left. A return of 0 is the only sign of the end.
              std::size_t size = std::min<std::size_t>((*seed)() % 3 == 0 ? 1 + (*seed)() % 63 : capacity,
                                                       std::min(capacity, message.size() - *at));
              std::memcpy(buffer, message.data() + *at, size);
              *at += size;
              return size;
            };
          });
      ASSERT_EQ(values.size(), messages.size());
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i % 7 == 3) {
          EXPECT_FALSE(values[i]) << kernelName(kernel) << ", message " << i;
        } else {
          ASSERT_TRUE(values[i]) << kernelName(kernel) << ", message " << i;
          EXPECT_EQ(*values[i], reference(messages[i])) << kernelName(kernel) << ", message " << i;
        }
      }
      for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i], i);
    }
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The measurement behind worthwhile() is made once, whichever threads ask first and at once:
// every caller gets the same answer, and a processor without a vector kernel never hashes side
// by side.
TEST(Sha256Lanes, WorthwhileIsOneAnswerForEveryThreadThatAsksAtOnce) {
  // Ints rather than bools: vector<bool> packs its elements into shared words, which threads could
  // not write at once without a race.
  std::vector<int> answers(8, -1);
  std::vector<std::thread> threads;
  for (int& answer : answers) threads.emplace_back([&answer] { answer = Sha256Lanes::worthwhile() ? 1 : 0; });
  for (std::thread& thread : threads) thread.join();
  for (int answer : answers) EXPECT_EQ(answer, answers.front());
  if (Sha256Lanes::best() == Sha256Lanes::Kernel::portable) {
    EXPECT_EQ(answers.front(), 0);
  }
}

// Runs of at most 4 files or 100 bytes: which files each run holds, by size.
TEST(FileRuns, ALargeFileEndsTheRunBeforeItAndIsARunOfItsOwn) {
  struct Case {
    std::vector<int64_t> sizes;
    std::vector<std::vector<int64_t>> runs;
  };
  // The byte limit is inclusive: 50 + 50 stays one run, while 10 + 95 = 105 splits. A file over
  // the limit is still handed on, alone, and no files give no run.
  const Case cases[] = {
      {{10, 10, 200}, {{10, 10}, {200}}},
      {{10, 95}, {{10}, {95}}},
      {{50, 50, 1}, {{50, 50}, {1}}},
      {{200, 1}, {{200}, {1}}},
      {{1, 1, 1, 1, 1}, {{1, 1, 1, 1}, {1}}},
      {{10, 100, 10}, {{10}, {100}, {10}}},
      {{-5, 0, 99, 1}, {{-5, 0, 99, 1}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int64_t>> runs;
    const auto hand = [&](std::vector<int64_t>&& run) { runs.push_back(std::move(run)); };
    FileRuns<int64_t> builder(4, 100);
    // The size serves as both the item and its byte count, so the runs can be compared as plain
    // lists of sizes.
    for (int64_t size : c.sizes) builder.add(size, size, hand);
    // Hands over the run still open: after {10, 95}, the 95 is below both limits and would
    // otherwise stay in the builder.
    builder.close(hand);
    EXPECT_EQ(runs, c.runs) << testing::PrintToString(c.sizes);
  }
}

}  // namespace
}  // namespace corvane
