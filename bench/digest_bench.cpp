// digest_bench FILE: prints "<digest> <seconds> <peak resident KiB>" for one digest of FILE.
#include <chrono>
#include <cstdio>
#include <exception>

#include "bench/peak_memory.h"
#include "common/repair_error.h"
#include "primitives/digest.h"

// Exits with 2 for a wrong argument count and 1 when the digest throws, with the reason on stderr.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: digest_bench FILE\n");
    return 2;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    std::string value = corvane::digest(argv[1]);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Peak memory is read after the digest is done, so it includes the digest's own use; the time
    // was fixed before.
    std::printf("%s %.6f %ld\n", value.c_str(), elapsed.count(), corvane::bench::peakResidentKiB());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", corvane::operatorText(e).c_str());
    return 1;
  }
}
