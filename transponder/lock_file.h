#pragma once

#include <sys/types.h>

#include <string>

namespace transponder {

// UUCP name: /dev/ttyS0 -> "LCK..ttyS0", /dev/pts/3 -> "LCK..pts_3".
std::string LockFileName(const std::string& devicePath);

// The live process that holds devicePath by a lock file in lockDirectory; 0 when none.
pid_t LockHolder(const std::string& lockDirectory, const std::string& devicePath);

}  // namespace transponder
