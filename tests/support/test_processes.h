#pragma once

#include <sys/types.h>

namespace testing_support {

// A process id that no process has: a child that has already been reaped.
pid_t GonePid();

}  // namespace testing_support
