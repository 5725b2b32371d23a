// Peak resident memory of this process, for the benchmark programs.
#pragma once

#include <fstream>
#include <string>

namespace corvane::bench {

// VmHWM of /proc/self/status in KiB; -1 when it cannot be read.
inline long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace corvane::bench
