// SHA-256 of one stream of bytes through the crypto library: the one place that calls it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace corvane {

using Sha256Value = std::array<unsigned char, 32>;

// `value` as 64 lowercase hex digits.
std::string hexText(const Sha256Value& value);

// SHA-256 of bytes handed in as they come. Failures of the crypto library throw SystemError
// ("计算摘要", path, ...), `path` naming what was being hashed. One thread at a time.
class Sha256Stream {
 public:
  // `path`: what the stream hashes, for the failure's message.
  explicit Sha256Stream(std::string path = {});
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Drops whatever was handed in since the last finish (a digest abandoned halfway) and names
  // `path` in failures from here on.
  void restart(std::string path);

  void update(const char* data, std::size_t size);
  // The digest of everything handed in since the last finish, as raw bytes or as 64 lowercase
  // hex digits; the next update() begins a new one.
  Sha256Value finishValue();
  std::string finish() { return hexText(finishValue()); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string path_;
};

}  // namespace corvane
