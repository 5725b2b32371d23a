// SHA-256 of a file's contents.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace corvane {

// Called after every chunk with the number of bytes just read.
using DigestProgress = std::function<void(int64_t bytes)>;

// The SHA-256 of the file at `path` as 64 lowercase hex digits. Reads in chunks of 1 MiB, so
// memory stays bounded whatever the file's size, and tells the kernel of a file longer than
// one chunk that it is read front to back, so that it reads ahead. Reads a regular file only,
// opened as platform::ReadableFile opens it: a link is not followed and a named pipe not waited
// for (platform::RefusedFile). Throws SystemError when the file cannot be opened or a read
// fails; never returns a digest of a file not read to its end.
std::string digest(const std::string& path, const DigestProgress& progress = {});

// The same digest for file after file with one hash context and one chunk buffer, so that a
// tree of many small files costs no set-up per file. One thread at a time.
class FileDigester {
 public:
  FileDigester();
  ~FileDigester();
  FileDigester(const FileDigester&) = delete;
  FileDigester& operator=(const FileDigester&) = delete;

  // As digest() above; with `expected`, only of the object of that identity (what a walk saw at
  // `path`), anything else there refused as platform::RefusedFile.
  std::string digest(const std::string& path, const DigestProgress& progress = {},
                     std::optional<platform::FileIdentity> expected = std::nullopt);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
