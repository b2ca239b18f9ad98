#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

// A Python child that reads a line with pyserial and tells, line by line on
// its stdout, when it is about to read and when each read came back.
class PyserialProbe {
 public:
  PyserialProbe() = default;
  ~PyserialProbe();
  PyserialProbe(const PyserialProbe&) = delete;
  PyserialProbe& operator=(const PyserialProbe&) = delete;

  // Runs: python script device frames. Returns 0, or -1 with LastError().
  int Start(const std::string& python, const std::string& script, const std::string& device, int frames);

  // The child's next line of output, without its newline. Returns 0, or -1
  // when none came within timeoutMs or the child's output ended.
  int NextLine(std::string* line, int timeoutMs);

  // Waits for the child to end. Returns its exit status, or -1.
  int Finish();

  const std::string& LastError() const { return lastError_; }

 private:
  pid_t child_ = -1;
  int output_ = -1;
  std::string pending_;
  std::string lastError_;
};

}  // namespace bench
