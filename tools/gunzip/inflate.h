// Decompressing one gzip stream, as strictly as the system's gzip -d and at ISA-L's speed.
#pragma once

#include <stdexcept>

namespace corvane::gunzip {

// The input is not one whole gzip stream; what() says what is wrong, in English.
class DamagedStream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a gzip stream from descriptor `input` to its end and writes what it holds to `output`.
// Every member in turn (a stream may be several members one after another), each with its
// header checks, its CRC-32 and its length checked. After the last member only zero bytes may
// follow, to the end of the input. Throws DamagedStream when the input is empty, is cut short,
// does not start a member where one must start, or any member is damaged; SystemError when a
// read or a write fails. What was written before a failure stays written.
void decompress(int input, int output);

}  // namespace corvane::gunzip
