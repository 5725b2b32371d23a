/*
 * Computes SHA-256 incrementally over one OpenSSL context that is reused for digest after digest.
 * The `begun` flag ties the calls together: the first update() after a finish or restart()
 * initialises the context, and finishValue() clears the flag again.
 */
#include "hashing/sha256_stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/system_error.h"

namespace corvane {

namespace {

[[noreturn]] void hashFailed(const std::string& path) {
  throw SystemError::library("计算摘要", path, "openssl", static_cast<long>(ERR_get_error()),
                             "SHA-256 计算出错");
}

}  // namespace

std::string hexText(const Sha256Value& value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text(2 * value.size(), '0');
  for (std::size_t i = 0; i < value.size(); ++i) {
    // High nibble first: byte 0xaf gives "af".
    text[2 * i] = hex[value[i] >> 4];
    text[2 * i + 1] = hex[value[i] & 0xf];
  }
  return text;
}

struct Sha256Stream::State {
  EVP_MD* sha256 = nullptr;
  EVP_MD_CTX* context = nullptr;
  bool begun = false;

  ~State() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(sha256);
  }
};

Sha256Stream::Sha256Stream(std::string path) : state_(std::make_unique<State>()), path_(std::move(path)) {
  // Fetched once: the implicit fetch behind EVP_sha256() costs a lookup on every init.
  state_->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  state_->context = EVP_MD_CTX_new();
  // A throw here still destroys `state_`, which frees whichever of the two was obtained.
  if (!state_->sha256 || !state_->context) hashFailed(path_);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::restart(std::string path) {
  path_ = std::move(path);
  // The context keeps its old bytes until the next initialisation discards them.
  state_->begun = false;
}

void Sha256Stream::update(const char* data, std::size_t size) {
  if (!state_->begun && EVP_DigestInit_ex2(state_->context, state_->sha256, nullptr) != 1) hashFailed(path_);
  state_->begun = true;
  if (EVP_DigestUpdate(state_->context, data, size) != 1) hashFailed(path_);
}

Sha256Value Sha256Stream::finishValue() {
  // With nothing handed in, this initialisation makes the result the digest of zero bytes.
  if (!state_->begun && EVP_DigestInit_ex2(state_->context, state_->sha256, nullptr) != 1) hashFailed(path_);
  Sha256Value value{};
  unsigned int length = 0;
  // Cleared before finalising, so that even after a failure the next update() starts afresh.
  state_->begun = false;
  if (EVP_DigestFinal_ex(state_->context, value.data(), &length) != 1 || length != value.size()) hashFailed(path_);
  return value;
}

}  // namespace corvane
