#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace testing_support {

// A process id that no process has: a child that has already been reaped.
pid_t GonePid();

// Runs program with args and only the standard three descriptors, allowed
// limit open at a time, its output on pipes: what it wrote and its exit
// status (128 + signal when a signal ended it, -1 when it was still running
// after timeoutMs and was killed).
Captured RunWithDescriptorLimit(const std::string& program, const std::vector<std::string>& args, int limit,
                                int timeoutMs = 10000);

}  // namespace testing_support
