#include "primitives/digest.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/sha256_lanes.h"
#include "common/system_error.h"
#include "platform/file_system.h"

namespace corvane {

namespace {

// Small enough that each read's copy out of the page cache lands in the processor's cache the
// hash then reads from: 128 KiB reads took half the kernel time of 1 MiB reads here, a 1 GiB
// file hashing in 0.82 s instead of 1.23 s and a 1 GiB tree of 20,000 files on two processors
// in 0.55 s instead of 0.74 s.
constexpr size_t chunkSize = 131072;

[[noreturn]] void hashFailed(const std::string& path) {
  throw SystemError::library("计算摘要", path, "openssl", static_cast<long>(ERR_get_error()),
                             "SHA-256 计算出错");
}

std::string hexText(const unsigned char* value, std::size_t length) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    text[2 * i] = hex[value[i] >> 4];
    text[2 * i + 1] = hex[value[i] & 0xf];
  }
  return text;
}

}  // namespace

struct FileDigester::State {
  EVP_MD* sha256 = nullptr;
  EVP_MD_CTX* context = nullptr;
  // Not value-initialised: only the bytes a read fills are ever touched.
  std::unique_ptr<char[]> chunk{new char[chunkSize]};
  // For digestAll where it hashes side by side: the kernel, and the batch made on first use.
  std::optional<Sha256Lanes::Kernel> batchKernel;
  std::unique_ptr<Sha256Batch> batch;

  ~State() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(sha256);
  }
};

FileDigester::FileDigester(Batching batching) : state_(std::make_unique<State>()) {
  if (batching == Batching::sideBySide || Sha256Lanes::worthwhile()) {
    state_->batchKernel = Sha256Lanes::best();
  }
  // Fetched once: the implicit fetch behind EVP_sha256() costs a lookup on every init.
  state_->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  state_->context = EVP_MD_CTX_new();
  if (!state_->sha256 || !state_->context) hashFailed("");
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
  if (EVP_DigestInit_ex2(state_->context, state_->sha256, nullptr) != 1) hashFailed(path);
  for (bool first = true;; first = false) {
    size_t got = file.read(state_->chunk.get(), chunkSize);
    if (got == 0) break;
    // Read once front to back: reading further ahead keeps the disk ahead of the hash. A file
    // that fits in one chunk is read already, and the advice would cost a call per small file.
    if (first && got == chunkSize) file.adviseSequentialReading();
    if (EVP_DigestUpdate(state_->context, state_->chunk.get(), got) != 1) hashFailed(path);
    if (chunks) chunks(state_->chunk.get(), got);
    if (progress) progress(static_cast<int64_t>(got));
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, value, &length) != 1) hashFailed(path);
  return hexText(value, length);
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
  for (std::size_t i = 0; i < count; ++i) digests[i] = hexText(values[i]->data(), values[i]->size());
  return digests;
}

struct Sha256Stream::State {
  EVP_MD* sha256 = nullptr;
  EVP_MD_CTX* context = nullptr;
  bool begun = false;

  ~State() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(sha256);
  }
  void begin() {
    if (!begun && EVP_DigestInit_ex2(context, sha256, nullptr) != 1) hashFailed("");
    begun = true;
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  state_->context = EVP_MD_CTX_new();
  if (!state_->sha256 || !state_->context) hashFailed("");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const char* data, std::size_t size) {
  state_->begin();
  if (EVP_DigestUpdate(state_->context, data, size) != 1) hashFailed("");
}

std::string Sha256Stream::finish() {
  state_->begin();
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, value, &length) != 1) hashFailed("");
  state_->begun = false;
  return hexText(value, length);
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
