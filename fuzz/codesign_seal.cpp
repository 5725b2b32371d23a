// The seal reader of our codesign: a CodeResources file's bytes in, the table verify() compares
// with the tree, or the one refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/invariant.h"
#include "tools/codesign/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const corvane::seal::Table table = corvane::seal::parseSeal(bytes, "/fuzz/Corvane.app");
    for (const auto& [relative, entry] : table) {
      switch (entry.kind) {
        case corvane::seal::Kind::file:
        case corvane::seal::Kind::nested:
          FUZZ_EXPECT(entry.value.size() == 32);
          break;
        case corvane::seal::Kind::link:
          FUZZ_EXPECT(entry.value.find('\0') == std::string::npos);
          break;
        case corvane::seal::Kind::other:
          FUZZ_EXPECT(!"a seal records no other kind");
      }
    }
  } catch (const corvane::seal::SealError& error) {
    FUZZ_EXPECT(error.bundle() == "/fuzz/Corvane.app" &&
                error.reason() == "a sealed resource is missing or invalid");
  }
  return 0;
}
