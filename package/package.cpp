#include "package/package.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

std::unique_ptr<platform::ReadableFile> openVerifiedPackage(const Package& package, const std::string& archive,
                                                            std::stop_token stop) {
  // The size gates the digest: an archive of the wrong size is never read.
  const platform::FileStatus status = platform::statusOf(archive);
  require(status.size == package.bytes, packageRejectedMessage);
  auto file = std::make_unique<platform::ReadableFile>(archive, status.identity);
  FileDigester digester;
  const std::string sha = digester.digest(*file, [&](const char*, std::size_t) {
    if (stop.stop_requested()) throw PackageCheckStopped{};
  });
  require(sha == package.sha, packageRejectedMessage);
  return file;
}

std::unique_ptr<platform::ReadableFile> openVerifiedPackage(const Package& package, const std::string& archive,
                                                            const ArchivePieces& pieces, unsigned threads) {
  const platform::FileStatus status = platform::statusOf(archive);
  require(status.size == package.bytes, packageRejectedMessage);
  auto file = std::make_unique<platform::ReadableFile>(archive, status.identity);
  const int64_t count = (package.bytes + ArchivePieces::pieceBytes - 1) / ArchivePieces::pieceBytes;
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

// The chunks the verifying read hands to the decompressing thread, a few at a time: the reader
// waits while `depth` are in flight, so memory stays bounded whatever the archive's size.
class ChunkQueue {
 public:
  // The reader's side. Returns false once the decompression has stopped: nothing more is taken.
  bool put(const char* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return chunks_.size() < depth || stopped_; });
    if (stopped_) return false;
    chunks_.emplace_back(data, data + size);
    changed_.notify_all();
    return true;
  }
  // The reader's side: `whole` when the archive was read to its end, else the decompression is
  // abandoned.
  void end(bool whole) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned_ = !whole;
    changed_.notify_all();
  }

  // The decompression's side: at most `capacity` bytes, 0 at the end. Throws Abandoned when the
  // reader gave up.
  std::size_t take(uint8_t* buffer, std::size_t capacity) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !chunks_.empty() || ended_; });
    if (abandoned_) throw Abandoned{};
    if (chunks_.empty()) return 0;
    std::vector<char>& front = chunks_.front();
    const std::size_t size = std::min(capacity, front.size() - offset_);
    std::memcpy(buffer, front.data() + offset_, size);
    offset_ += size;
    if (offset_ == front.size()) {
      chunks_.pop_front();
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
  static constexpr std::size_t depth = 4;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> chunks_;
  std::size_t offset_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  bool stopped_ = false;
};

}  // namespace

std::exception_ptr decompressVerifiedPackage(const Package& package, platform::ReadableFile& archive,
                                             const DecompressedBytes& decompressed, std::stop_token stop,
                                             ArchivePieces* pieces) {
  archive.rewind();
  ChunkQueue queue;
  std::exception_ptr damage;
  std::thread decompressing([&] {
    try {
      gunzip::decompress([&](uint8_t* buffer, std::size_t capacity) { return queue.take(buffer, capacity); },
                         decompressed);
    } catch (const ChunkQueue::Abandoned&) {
    } catch (...) {
      damage = std::current_exception();
    }
    queue.stop();
  });
  std::string sha;
  std::vector<std::string> pieceDigests;
  try {
    FileDigester digester;
    Sha256Stream piece;
    int64_t pieceLeft = ArchivePieces::pieceBytes;
    bool handing = true;
    sha = digester.digest(archive, [&](const char* data, std::size_t size) {
      if (stop.stop_requested()) throw PackageCheckStopped{};
      if (handing) handing = queue.put(data, size);
      while (pieces && size > 0) {
        const std::size_t taken = static_cast<std::size_t>(std::min<int64_t>(pieceLeft, static_cast<int64_t>(size)));
        piece.update(data, taken);
        data += taken;
        size -= taken;
        pieceLeft -= static_cast<int64_t>(taken);
        if (pieceLeft == 0) {
          pieceDigests.push_back(piece.finish());
          pieceLeft = ArchivePieces::pieceBytes;
        }
      }
    });
    if (pieces && pieceLeft < ArchivePieces::pieceBytes) pieceDigests.push_back(piece.finish());
  } catch (...) {
    queue.end(false);
    decompressing.join();
    throw;
  }
  queue.end(true);
  decompressing.join();
  require(sha == package.sha, packageRejectedMessage);
  if (pieces) pieces->digests = std::move(pieceDigests);
  return damage;
}

}  // namespace corvane
