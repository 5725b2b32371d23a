#include "primitives/digest.h"

#include <algorithm>

#include "hashing/sha256_lanes.h"
#include "common/system_error.h"
#include "platform/file_system.h"

namespace corvane {

namespace {

// Small enough that each read's copy out of the page cache lands in the processor's cache the
// hash then reads from (bench/NOTES.md).
constexpr size_t chunkSize = 131072;

}  // namespace

struct FileDigester::State {
  Sha256Stream stream;
  // Not value-initialised: only the bytes a read fills are ever touched.
  std::unique_ptr<char[]> chunk{new char[chunkSize]};
  // For digestAll where it hashes side by side: the kernel, and the batch made on first use.
  std::optional<Sha256Lanes::Kernel> batchKernel;
  std::unique_ptr<Sha256Batch> batch;
};

FileDigester::FileDigester(Batching batching) : state_(std::make_unique<State>()) {
  if (batching == Batching::sideBySide || (batching == Batching::whereFaster && Sha256Lanes::worthwhile())) {
    state_->batchKernel = Sha256Lanes::best();
  }
}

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
  state_->stream.restart(path);
  for (bool first = true;; first = false) {
    size_t got = file.read(state_->chunk.get(), chunkSize);
    if (got == 0) break;
    // Read once front to back: reading further ahead keeps the disk ahead of the hash. A file
    // that fits in one chunk is read already, and the advice would cost a call per small file.
    if (first && got == chunkSize) file.adviseSequentialReading();
    state_->stream.update(state_->chunk.get(), got);
    if (chunks) chunks(state_->chunk.get(), got);
    if (progress) progress(static_cast<int64_t>(got));
  }
  return state_->stream.finish();
}

std::vector<std::string> FileDigester::digestAll(std::size_t count, const OpenFile& open,
                                                 const DigestProgress& progress) {
  std::vector<std::string> digests(count);
  if (count < 2 || !state_->batchKernel) {
    for (std::size_t i = 0; i < count; ++i) {
      std::unique_ptr<platform::ReadableFile> file = open(i);
      digests[i] = digestOpened(*file, file->path(), progress, {});
    }
    return digests;
  }

  if (!state_->batch) state_->batch = std::make_unique<Sha256Batch>(*state_->batchKernel);
  const std::vector<std::optional<Sha256Value>> values =
      state_->batch->hash(count, [&](std::size_t index) -> Sha256Batch::Read {
        std::shared_ptr<platform::ReadableFile> file = open(index);
        return [file, &progress, first = true](char* buffer, std::size_t capacity) mutable {
          const std::size_t got = file->read(buffer, capacity);
          // As digest() does: a file longer than one chunk is read ahead.
          if (first && got == capacity) file->adviseSequentialReading();
          first = false;
          if (progress && got > 0) progress(static_cast<int64_t>(got));
          return got;
        };
      });
  for (std::size_t i = 0; i < count; ++i) digests[i] = hexText(*values[i]);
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
