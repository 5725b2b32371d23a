// SHA-256 of a file's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hashing/sha256_stream.h"
#include "platform/file_system.h"

namespace corvane {

// Called after every chunk with the number of bytes just read.
using DigestProgress = std::function<void(int64_t bytes)>;
// Called after every chunk with the bytes just read and hashed, valid until it returns.
using DigestChunks = std::function<void(const char* data, std::size_t size)>;

// The SHA-256 of the file at `path` as 64 lowercase hex digits. Reads in chunks of 128 KiB, so
// memory stays bounded whatever the file's size, and tells the kernel of a file longer than
// one chunk that it is read front to back, so that it reads ahead. Reads a regular file only,
// opened as platform::ReadableFile opens it: a link is not followed and a named pipe not waited
// for (platform::RefusedFile). Throws SystemError when the file cannot be opened or a read
// fails; never returns a digest of a file not read to its end.
std::string digest(const std::string& path, const DigestProgress& progress = {});

// The SHA-256 of the `length` bytes of `file` from `offset`, or of fewer where the file ends
// first, read with ReadableFile::readAt: many threads may each take a range of one file.
// Throws the read's SystemError.
std::string digestRange(const platform::ReadableFile& file, int64_t offset, int64_t length);

// The same digest for file after file with one hash context and one chunk buffer, so that a
// tree of many small files costs no set-up per file. One thread at a time.
class FileDigester {
 public:
  // How digestAll hashes: side by side only where that is faster (Sha256Lanes::worthwhile),
  // always (on the best kernel the processor runs, the portable one at worst), or never, so
  // that tests take either path on any processor.
  enum class Batching { whereFaster, sideBySide, oneByOne };

  explicit FileDigester(Batching batching = Batching::whereFaster);
  ~FileDigester();
  FileDigester(const FileDigester&) = delete;
  FileDigester& operator=(const FileDigester&) = delete;

  // As digest() above; with `expected`, only of the object of that identity (what a walk saw at
  // `path`), anything else there refused as platform::RefusedFile.
  // With `chunks`, every chunk is handed on as well, in order, so that one read serves both.
  std::string digest(const std::string& path, const DigestProgress& progress = {},
                     std::optional<platform::FileIdentity> expected = std::nullopt, const DigestChunks& chunks = {});
  // The same of a file already open, from where its reading stands to its end.
  std::string digest(platform::ReadableFile& file, const DigestChunks& chunks = {});

  // Opens file i of a batch; what it throws is that file's failure.
  using OpenFile = std::function<std::unique_ptr<platform::ReadableFile>(std::size_t index)>;
  // The digests of `count` files, in order, each opened by `open` (files are opened in order):
  // several hashed side by side where this processor's vector code makes that faster
  // (Sha256Lanes::worthwhile) or Batching::sideBySide asks for it, else one after another. `progress` is called after every chunk
  // read. The failure thrown, by `open`, a read or `progress`, is the one that hashing the files
  // one after another would meet: that of the earliest file that fails; files after it are
  // opened no more and read no further.
  std::vector<std::string> digestAll(std::size_t count, const OpenFile& open, const DigestProgress& progress = {});

 private:
  std::string digestOpened(platform::ReadableFile& file, const std::string& path, const DigestProgress& progress,
                           const DigestChunks& chunks);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
