// Decompressing one gzip stream, as strictly as the system's gzip -d and at ISA-L's speed: what
// the package source inflates the archive with, and what our gunzip (tools/gunzip) runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace corvane::gunzip {

// The input is not one whole gzip stream; what() says what is wrong, in English.
class DamagedStream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the stream comes from: fills at most `capacity` bytes of `buffer` and returns how many,
// 0 only at the end. What it throws passes through decompress.
using Source = std::function<std::size_t(uint8_t* buffer, std::size_t capacity)>;
// Where what it holds goes, in order. What it throws passes through decompress.
using Sink = std::function<void(const uint8_t* data, std::size_t size)>;

// Reads a gzip stream from `source` to its end and gives what it holds to `sink`.
// Every member in turn (a stream may be several members one after another), each with its
// header checks, its CRC-32 and its length checked. After the last member only zero bytes may
// follow, to the end of the input. Throws DamagedStream when the input is empty, is cut short,
// does not start a member where one must start, or any member is damaged; SystemError when a
// read or a write fails. What was written before a failure stays written.
void decompress(const Source& source, const Sink& sink);

// decompress from descriptor `input` to descriptor `output`; a failed read or write throws
// SystemError.
void decompress(int input, int output);

}  // namespace corvane::gunzip
