#pragma once

#include <string>
#include <vector>

namespace transponder {

// The names in a directory, without "." and "..", sorted; empty when it
// cannot be read, and then *readable (when given) is false.
std::vector<std::string> DirectoryEntries(const std::string& path, bool* readable = nullptr);

}  // namespace transponder
