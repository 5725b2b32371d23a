// What every fuzz target checks besides the sanitizers: a broken invariant stops the run with
// the condition's text, so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane::fuzz {

[[noreturn]] inline void broken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace corvane::fuzz

#define FUZZ_EXPECT(condition) \
  ((condition) ? static_cast<void>(0) : ::corvane::fuzz::broken(#condition, __FILE__, __LINE__))
