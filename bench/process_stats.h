#pragma once

#include <cstdint>

namespace bench {

// CPU time this process has used so far, user and system, all threads.
double ProcessCpuSeconds();

// Resident memory (VmRSS) in kB, or -1 when it cannot be read.
int64_t ResidentKb();

}  // namespace bench
