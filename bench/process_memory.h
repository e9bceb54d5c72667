// This process's resident memory, as the benchmarks measure it (Linux's
// /proc/self/status and clear_refs).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// VmRSS or VmHWM of this process ("VmRSS:", "VmHWM:"), in bytes; -1 when it
// cannot be read.
inline int64_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field) + 1)) * 1024;
  return -1;
}

// Resets VmHWM to the current resident size.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
