// inventory_bench ROOT [THREADS]: prints "<entries> <bytes in files> <seconds> <peak resident KiB>"
// for one inventory of the tree at ROOT, hashing on THREADS threads (default 0: the machine's
// number; 1 hashes on the walk's own thread).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bench/peak_memory.h"
#include "common/repair_error.h"
#include "primitives/inventory.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: inventory_bench ROOT [THREADS]\n");
    return 2;
  }
  corvane::InventoryOptions options;
  if (argc == 3) options.threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  try {
    int64_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    corvane::Manifest manifest =
        corvane::inventory(argv[1], [&](int64_t, int64_t hashed) { bytes = hashed; }, options);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%zu %lld %.6f %ld\n", manifest.size(), static_cast<long long>(bytes), elapsed.count(),
                corvane::bench::peakResidentKiB());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", corvane::operatorText(e).c_str());
    return 1;
  }
}
