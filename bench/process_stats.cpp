/*
 * Reads the process's own resource use from the kernel: CPU time through getrusage, resident
 * memory by scanning a text file in /proc.
 */
#include "bench/process_stats.h"

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

double ProcessCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int64_t ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    // Skips the six-character label; extraction passes over blanks and stops at the unit, so
    // "VmRSS: 5120 kB" gives 5120.
    std::istringstream fields(line.substr(6));
    int64_t kb = -1;
    fields >> kb;
    return kb;
  }
  return -1;
}

}  // namespace bench
