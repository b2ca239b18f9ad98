#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// The names in a directory, sorted: what a lock directory holds, for one.
std::vector<std::string> NamesIn(const std::string& dir);

// A file's whole contents; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// Writes bytes as they are, NULs included. Returns 0, or -1.
int WriteFile(const std::string& path, const std::string& bytes);

// A UUCP lock file's text: the pid right-aligned in ten columns and a newline.
std::string UucpLockText(pid_t pid);

// Leaves a Unix socket bound at path, a file that is neither a line nor a
// lock file. Returns 0, or -1.
int BindSocketAt(const std::string& path);

// What a call wrote to the two streams it was handed, and what it returned:
// a command line's answer, for one.
struct Captured {
  int status = 0;
  std::string out;
  std::string err;
};
Captured CaptureStreams(const std::function<int(std::FILE* out, std::FILE* err)>& call);

}  // namespace testing_support
