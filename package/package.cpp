#include "package/package.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/background_task.h"
#include "common/repair_error.h"
#include "common/utf8.h"
#include "common/worker_pool.h"
#include "package_catalogue.h"
#include "platform/file_system.h"
#include "platform/gzip_stream.h"
#include "primitives/digest.h"

namespace corvane {

const Package& Package::intel() {
  static const Package entry{CORVANE_CATALOGUE_INTEL_NAME, CORVANE_CATALOGUE_INTEL_SHA,
                             CORVANE_CATALOGUE_INTEL_BYTES};
  return entry;
}

const Package& Package::arm() {
  static const Package entry{CORVANE_CATALOGUE_ARM_NAME, CORVANE_CATALOGUE_ARM_SHA,
                             CORVANE_CATALOGUE_ARM_BYTES};
  return entry;
}

std::string downloadLocation(const Package& package, const std::string& base) {
  return base + package.name;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a decoded location may not show: of ASCII all but letters, digits and "-._~"
// (a decoded "/", "?" or "%" would read as a different location), and controls, white space
// and the marks that steer the direction of text.
bool keptEscaped(char32_t code) {
  if (code < 0x80) {
    const bool unreserved = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') ||
                            (code >= '0' && code <= '9') || code == '-' || code == '.' || code == '_' ||
                            code == '~';
    return !unreserved;
  }
  return (code >= 0x80 && code <= 0xa0) ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200f) || (code >= 0x2028 && code <= 0x202f) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0x205f || code == 0x3000 || code == 0xfeff;
}

}  // namespace

std::string displayLocation(const std::string& location) {
  std::string out;
  for (std::size_t i = 0; i < location.size();) {
    // A run of escapes, decoded into its bytes; anything else is copied as it stands.
    std::string bytes;
    std::size_t end = i;
    while (end + 2 < location.size() && location[end] == '%' && hexValue(location[end + 1]) >= 0 &&
           hexValue(location[end + 2]) >= 0) {
      bytes += static_cast<char>(hexValue(location[end + 1]) * 16 + hexValue(location[end + 2]));
      end += 3;
    }
    if (bytes.empty()) {
      out += location[i++];
      continue;
    }
    for (std::size_t k = 0; k < bytes.size();) {
      const std::optional<UTF8Character> character = utf8CharacterAt(bytes, k);
      if (character && !keptEscaped(character->code)) {
        out.append(bytes, k, character->length);
        k += character->length;
      } else {
        // One byte back as its own escape, exactly as the location had it.
        out.append(location, i + 3 * k, 3);
        ++k;
      }
    }
    i = end;
  }
  return out;
}

std::string expectedArchitecture(const Package& package) {
  return package.name.find("apple-silicon") != std::string::npos ? "arm64" : "x86_64";
}

void verifyPackage(const Package& package, const std::string& archive) { openVerifiedPackage(package, archive); }

namespace {

int64_t pieceCount(int64_t bytes) { return (bytes + ArchivePieces::pieceBytes - 1) / ArchivePieces::pieceBytes; }

// Reads into `buffer` until it is full or the file ends; returns how much it holds.
std::size_t readFull(platform::ReadableFile& file, std::vector<char>& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t got = file.read(buffer.data() + filled, buffer.size() - filled);
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

}  // namespace

std::unique_ptr<platform::ReadableFile> openVerifiedPackage(const Package& package, const std::string& archive,
                                                            std::stop_token stop, ArchivePieces* pieces,
                                                            ProofStamp* stamp) {
  // The size gates the digest: an archive of the wrong size is never read.
  const platform::FileStatus status = platform::statusOf(archive);
  require(status.size == package.bytes, packageRejectedMessage);
  auto file = std::make_unique<platform::ReadableFile>(archive, status.identity);
  if (stamp) {
    stamp->before = std::chrono::system_clock::now();
    stamp->stamp = file->stamp();
  }
  if (!pieces) {
    FileDigester digester;
    const std::string sha = digester.digest(*file, [&](const char*, std::size_t) {
      if (stop.stop_requested()) throw PackageCheckStopped{};
    });
    require(sha == package.sha, packageRejectedMessage);
    return file;
  }
  // One read: each piece, once in memory, goes into the whole digest on this thread and into its
  // own on a thread beside it, so that the pieces' digests are of the very bytes proved and cost
  // no time of the proof's.
  file->adviseSequentialReading();
  const int64_t count = pieceCount(package.bytes);
  std::vector<std::string> digests(static_cast<std::size_t>(count));
  Sha256Stream whole;
  WorkerPool pool({.threads = 2, .pendingPerThread = 2});
  for (int64_t i = 0; i < count; ++i) {
    if (stop.stop_requested()) throw PackageCheckStopped{};
    auto piece = std::make_shared<std::vector<char>>(static_cast<std::size_t>(
        std::min(ArchivePieces::pieceBytes, package.bytes - i * ArchivePieces::pieceBytes)));
    // Shorter than its size said: written since.
    require(readFull(*file, *piece) == piece->size(), packageRejectedMessage);
    pool.submit([piece, &digest = digests[static_cast<std::size_t>(i)]](const WorkerPool::Token&) {
      Sha256Stream own;
      own.update(piece->data(), piece->size());
      digest = own.finish();
    });
    whole.update(piece->data(), piece->size());
  }
  char beyond = 0;
  require(file->read(&beyond, 1) == 0, packageRejectedMessage);
  pool.finish();
  require(whole.finish() == package.sha, packageRejectedMessage);
  pieces->digests = std::move(digests);
  return file;
}

std::unique_ptr<platform::ReadableFile> openVerifiedPackage(const Package& package, const std::string& archive,
                                                            const ArchivePieces& pieces, unsigned threads) {
  const platform::FileStatus status = platform::statusOf(archive);
  require(status.size == package.bytes, packageRejectedMessage);
  auto file = std::make_unique<platform::ReadableFile>(archive, status.identity);
  const int64_t count = pieceCount(package.bytes);
  require(static_cast<int64_t>(pieces.digests.size()) == count, packageRejectedMessage);
  bool same = true;
  WorkerPool pool({.threads = threads});
  for (int64_t i = 0; i < count && !pool.failed(); ++i) {
    auto digest = std::make_shared<std::string>();
    pool.submit([&file, digest, i](const WorkerPool::Token&) {
                  *digest = digestRange(*file, i * ArchivePieces::pieceBytes, ArchivePieces::pieceBytes);
                },
                [&, digest, i] { same = same && *digest == pieces.digests[static_cast<std::size_t>(i)]; });
  }
  pool.finish();
  require(same, packageRejectedMessage);
  return file;
}

namespace {

// The proved pieces the reading thread hands to the decompressing one, a few at a time: the
// reader waits while `depth` are waiting, so memory stays bounded whatever the archive's size.
class ProvedPieces {
 public:
  // The reader's side. Returns false once the decompression has stopped: nothing more is taken.
  bool put(std::vector<char> piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pieces_.size() < depth || stopped_; });
    if (stopped_) return false;
    pieces_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
  }
  // The reader's side: every piece has been put.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // The decompression's side: at most `capacity` bytes, 0 at the end. Throws Abandoned once
  // `abandoned` is requested: the reader gave up.
  std::size_t take(uint8_t* buffer, std::size_t capacity, std::stop_token abandoned) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, abandoned, [&] { return !pieces_.empty() || ended_; })) throw Abandoned{};
    if (pieces_.empty()) return 0;
    const std::vector<char>& front = pieces_.front();
    const std::size_t size = std::min(capacity, front.size() - offset_);
    std::memcpy(buffer, front.data() + offset_, size);
    offset_ += size;
    if (offset_ == front.size()) {
      pieces_.pop_front();
      offset_ = 0;
      changed_.notify_all();
    }
    return size;
  }
  // The decompression's side: it takes nothing more.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  struct Abandoned : std::exception {
    const char* what() const noexcept override { return "decompression abandoned"; }
  };

 private:
  static constexpr std::size_t depth = 2;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::vector<char>> pieces_;
  std::size_t offset_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace

std::exception_ptr decompressVerifiedPackage(const Package& package, platform::ReadableFile& archive,
                                             const ArchivePieces& pieces, const DecompressedBytes& decompressed,
                                             std::stop_token stop) {
  const int64_t count = pieceCount(package.bytes);
  require(static_cast<int64_t>(pieces.digests.size()) == count, packageRejectedMessage);
  archive.rewind();
  archive.adviseSequentialReading();
  ProvedPieces queue;
  // Destroyed before the queue: on the reader's failure it is stopped, which abandons the
  // decompression wherever it waits.
  BackgroundTask<void> decompressing([&](std::stop_token abandoned) {
    try {
      gunzip::decompress(
          [&](uint8_t* buffer, std::size_t capacity) { return queue.take(buffer, capacity, abandoned); },
          decompressed);
    } catch (...) {
      queue.stop();
      throw;
    }
    queue.stop();
  });
  // Each piece is proved on a pool thread and handed over only once it and every piece before
  // it proved, in order: a piece that differs, and all after it, never reach the decompressor.
  std::map<int64_t, std::shared_ptr<std::vector<char>>> proved;
  int64_t next = 0;
  bool handing = true;
  WorkerPool pool({.threads = 2, .pendingPerThread = 2});
  for (int64_t i = 0; i < count && !pool.failed(); ++i) {
    if (stop.stop_requested()) throw PackageCheckStopped{};
    auto piece = std::make_shared<std::vector<char>>(static_cast<std::size_t>(
        std::min(ArchivePieces::pieceBytes, package.bytes - i * ArchivePieces::pieceBytes)));
    require(readFull(archive, *piece) == piece->size(), packageRejectedMessage);
    pool.submit(
        [piece, &expected = pieces.digests[static_cast<std::size_t>(i)]](const WorkerPool::Token&) {
          Sha256Stream hash;
          hash.update(piece->data(), piece->size());
          require(hash.finish() == expected, packageRejectedMessage);
        },
        [&, piece, i] {
          proved.emplace(i, piece);
          for (auto at = proved.find(next); at != proved.end(); at = proved.find(++next)) {
            // Once the decompression has stopped, the rest is still proved: a file written since
            // its proof is refused as such, whatever became of its stream.
            if (handing) handing = queue.put(std::move(*at->second));
            proved.erase(at);
          }
        });
  }
  pool.finish();
  char beyond = 0;
  require(archive.read(&beyond, 1) == 0, packageRejectedMessage);
  queue.end();
  try {
    decompressing.wait();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace corvane
