// SHA-256 of up to 16 messages at once, one message per lane, for processors whose vector units
// hash many streams faster than their scalar code hashes one: a tree of many files is hashed
// several files at a time on each thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hashing/sha256_stream.h"

namespace corvane {

// The caller gives each lane its message in whole 64-byte blocks, by pointer, and ends it with
// the last bytes that do not fill a block; `step` compresses, on every lane that has blocks
// waiting, as many blocks as the one with the fewest waiting has. A lane whose blocks are used
// up asks for more (`hungry`) or, once ended, holds its digest (`finished`). Lanes are
// independent: any lane may be begun, fed, ended or released between two steps. The value of
// every message is the SHA-256 of its bytes, whichever kernel computes it. One thread at a time.
class Sha256Lanes {
 public:
  static constexpr unsigned lanes = 16;

  enum class Kernel {
    portable,  // each lane on its own, in plain code: for tests, and where nothing better exists
    avx2,      // eight lanes at a time in the 8 words of AVX2 registers
    avx512,    // the 16 lanes in the 16 words of AVX-512 registers
  };
  // Whether this processor can run `kernel`.
  static bool available(Kernel kernel);
  // The fastest kernel this processor runs.
  static Kernel best();
  // Whether hashing files side by side is worth it here: a vector kernel runs, and a short
  // measurement at the first call found the best kernel hashing sixteen small messages side by
  // side in less time than one stream through the crypto library (Sha256Stream) hashes the same
  // bytes one message after another. Whether the processor has SHA instructions decides
  // nothing by itself: an AVX-512 kernel may still beat them. The measurement takes a few
  // milliseconds at most and is made once per process, whichever thread asks first; every
  // later call gives its answer. Any thread.
  static bool worthwhile();

  explicit Sha256Lanes(Kernel kernel = best());

  // Starts a new, empty message in `lane`, whatever it held.
  void begin(unsigned lane);
  // The next `count` whole blocks of the lane's message, at `blocks`: read from there during
  // the steps until the lane is hungry again, so they must stay valid until then. Only while
  // the lane is hungry.
  void give(unsigned lane, const void* blocks, std::size_t count);
  // Ends the lane's message with its last `size` (< 64) bytes, copied at once, and the padding.
  // Only while the lane is hungry.
  void end(unsigned lane, const void* last, std::size_t size);
  // Compresses blocks on every lane that has some waiting; returns how many per lane (0 when no
  // lane has any).
  std::size_t step();

  // Begun, not ended, and no blocks waiting.
  bool hungry(unsigned lane) const { return state_[lane] == LaneState::hungry; }
  // Ended and every block compressed: value() holds.
  bool finished(unsigned lane) const { return state_[lane] == LaneState::finished; }
  Sha256Value value(unsigned lane) const;
  // The lane holds nothing any more; until begun again it takes no part in the steps.
  void release(unsigned lane) { state_[lane] = LaneState::idle; }

 private:
  enum class LaneState : unsigned char { idle, hungry, fed, ending, finished };

  Kernel kernel_;
  // The eight working words of every lane, word by word: h_[word][lane].
  alignas(64) uint32_t h_[8][lanes];
  const unsigned char* next_[lanes];
  std::size_t waiting_[lanes];
  uint64_t length_[lanes];  // bytes given so far
  LaneState state_[lanes];
  // The last bytes and the padding: one or two blocks.
  unsigned char last_[lanes][128];
};

// A batch of messages, each read by the caller's reader, hashed on the lanes: a lane that ends
// its message takes the next one. Holds the lanes and a chunk for each, made once and kept from
// batch to batch. One thread at a time.
class Sha256Batch {
 public:
  // Reads the message's next bytes into `buffer`, at most `capacity`; 0 only at its end. What it
  // throws is the message's failure.
  using Read = std::function<std::size_t(char* buffer, std::size_t capacity)>;
  // Opens message `index` (messages are opened in order): its reader, or an empty one when the
  // message has no value to take (it is then skipped). What it throws is the message's failure.
  using Open = std::function<Read(std::size_t index)>;

  explicit Sha256Batch(Sha256Lanes::Kernel kernel);
  ~Sha256Batch();

  // The values of messages 0 to count - 1, nullopt for those skipped. The failure thrown is the
  // one that reading the messages one after another would meet: that of the earliest message
  // that fails. Messages after it are opened no more and read no further, their readers
  // dropped; every reader is dropped by the time this returns.
  std::vector<std::optional<Sha256Value>> hash(std::size_t count, const Open& open);

  // Each lane's reads: small enough that the sixteen lanes' chunks stay in the processor's
  // cache between the read that copies them there and the steps that hash them.
  static constexpr std::size_t chunkSize = 32768;

  // How many consecutive files a walk hands over as one batch, at most: enough to keep the lanes
  // full as files of different sizes end; a batch also ends once it holds `runBytes`, so a large
  // file is one of its own (FileRuns). bench/NOTES.md has the measurement.
  static constexpr std::size_t runFiles = 64;
  static constexpr int64_t runBytes = int64_t{8} << 20;

 private:
  Sha256Lanes lanes_;
  std::unique_ptr<char[]> chunks_;
};

// Consecutive files gathered into runs, each run hashed as one piece of work: at most `files`
// files, and a run ends once it holds `bytes`. A file that would take a run past `bytes` ends
// the run before it first, so a large file is a run of its own and never hashed in one lane
// beside small ones. A run is handed to `hand` (any callable taking std::vector<File>&&) the
// moment it is complete; close() hands over what is left. One thread at a time.
template <typename File>
class FileRuns {
 public:
  FileRuns(std::size_t files, int64_t bytes) : files_(files), bytes_(bytes) {}

  template <typename Hand>
  void add(File file, int64_t size, Hand&& hand) {
    size = size > 0 ? size : 0;
    if (!run_.empty() && runBytes_ + size > bytes_) close(hand);
    run_.push_back(std::move(file));
    runBytes_ += size;
    if (run_.size() >= files_ || runBytes_ >= bytes_) close(hand);
  }

  template <typename Hand>
  void close(Hand&& hand) {
    if (run_.empty()) return;
    std::vector<File> run = std::move(run_);
    run_.clear();
    runBytes_ = 0;
    hand(std::move(run));
  }

 private:
  std::size_t files_;
  int64_t bytes_;
  std::vector<File> run_;
  int64_t runBytes_ = 0;
};

}  // namespace corvane
