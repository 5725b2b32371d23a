// The gzip decoder tar reads the archive through, on any bytes: it must never crash, give the
// same answer twice, and refuse a stream whose last byte is cut off (a whole stream ends in its
// length, and only zero bytes may follow it).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/invariant.h"
#include "platform/gzip_stream.h"

namespace {

// A memory file holding `size` bytes of `data`, read from its start.
int memoryFile(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz", MFD_CLOEXEC);
  FUZZ_EXPECT(fd >= 0);
  for (size_t done = 0; done < size;) {
    const ssize_t written = write(fd, data + done, size - done);
    FUZZ_EXPECT(written > 0);
    done += static_cast<size_t>(written);
  }
  FUZZ_EXPECT(lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

// What the decoder writes for the first `size` bytes of `data`, or nothing when it refuses them.
std::optional<std::string> decoded(const uint8_t* data, size_t size) {
  const int input = memoryFile(data, size);
  const int output = memoryFile(nullptr, 0);
  std::optional<std::string> result;
  try {
    corvane::gunzip::decompress(input, output);
    const off_t length = lseek(output, 0, SEEK_END);
    FUZZ_EXPECT(length >= 0);
    result.emplace(static_cast<size_t>(length), '\0');
    FUZZ_EXPECT(pread(output, result->data(), result->size(), 0) == length);
  } catch (const corvane::gunzip::DamagedStream&) {
  }
  close(input);
  close(output);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<std::string> whole = decoded(data, size);
  if (!whole) return 0;
  FUZZ_EXPECT(decoded(data, size) == whole);
  if (data[size - 1] != 0) FUZZ_EXPECT(!decoded(data, size - 1));
  return 0;
}
