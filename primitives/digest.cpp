#include "primitives/digest.h"

#include <algorithm>

#include "common/system_error.h"
#include "hashing/sha256_lanes.h"
#include "platform/file_system.h"
#include "platform/tree_hashing.h"

namespace corvane {

namespace {

constexpr size_t chunkSize = platform::RunHasher::chunkSize;

// A reader of `file` for the run hasher: a file longer than one read is read ahead, and
// `progress` and `chunks` are told of every chunk.
Sha256Batch::Read readerOf(platform::ReadableFile& file, const DigestProgress& progress, const DigestChunks& chunks) {
  return [&file, &progress, &chunks, first = true](char* buffer, std::size_t capacity) mutable {
    const std::size_t got = file.read(buffer, capacity);
    // Read once front to back: reading further ahead keeps the disk ahead of the hash. A file
    // that fits in one chunk is read already, and the advice would cost a call per small file.
    if (first && got == capacity) file.adviseSequentialReading();
    first = false;
    if (got > 0) {
      if (chunks) chunks(buffer, got);
      if (progress) progress(static_cast<int64_t>(got));
    }
    return got;
  };
}

}  // namespace

struct FileDigester::State {
  explicit State(bool sideBySide) : hasher(sideBySide) {}
  platform::RunHasher hasher;
};

FileDigester::FileDigester(Batching batching)
    : state_(std::make_unique<State>(batching == Batching::sideBySide ||
                                     (batching == Batching::whereFaster && Sha256Lanes::worthwhile()))) {}

FileDigester::~FileDigester() = default;

std::string FileDigester::digest(const std::string& path, const DigestProgress& progress,
                                 std::optional<platform::FileIdentity> expected, const DigestChunks& chunks) {
  platform::ReadableFile file(path, expected);
  return digestOpened(file, path, progress, chunks);
}

std::string FileDigester::digest(platform::ReadableFile& file, const DigestChunks& chunks) {
  return digestOpened(file, file.path(), {}, chunks);
}

std::string FileDigester::digestOpened(platform::ReadableFile& file, const std::string& path,
                                       const DigestProgress& progress, const DigestChunks& chunks) {
  const std::vector<std::optional<Sha256Value>> values = state_->hasher.hash(
      1, [&](std::size_t) { return platform::RunHasher::Message{path, readerOf(file, progress, chunks)}; });
  return hexText(*values[0]);
}

std::vector<std::string> FileDigester::digestAll(std::size_t count, const OpenFile& open,
                                                 const DigestProgress& progress) {
  // Each file is held from its open until the hasher drops its reader.
  const DigestChunks noChunks;
  const std::vector<std::optional<Sha256Value>> values = state_->hasher.hash(count, [&](std::size_t index) {
    std::shared_ptr<platform::ReadableFile> file = open(index);
    Sha256Batch::Read read = readerOf(*file, progress, noChunks);
    return platform::RunHasher::Message{file->path(), [file, read](char* buffer, std::size_t capacity) {
                                          return read(buffer, capacity);
                                        }};
  });
  std::vector<std::string> digests;
  digests.reserve(count);
  for (const std::optional<Sha256Value>& value : values) digests.push_back(hexText(*value));
  return digests;
}

std::string digestRange(const platform::ReadableFile& file, int64_t offset, int64_t length) {
  Sha256Stream hash;
  std::unique_ptr<char[]> chunk(new char[chunkSize]);
  for (int64_t end = offset + length; offset < end;) {
    const std::size_t got =
        file.readAt(offset, chunk.get(), static_cast<std::size_t>(std::min<int64_t>(end - offset, chunkSize)));
    if (got == 0) break;
    hash.update(chunk.get(), got);
    offset += static_cast<int64_t>(got);
  }
  return hash.finish();
}

std::string digest(const std::string& path, const DigestProgress& progress) {
  FileDigester digester;
  return digester.digest(path, progress);
}

}  // namespace corvane
