#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace linekit {

// A program run as a child process (the simulator, or a program that reads
// the line), with its stdout and stderr on pipes.
// Whatever is still running when the object goes is stopped and reaped.
class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts program with args, in workingDirectory when one is given (norq.ini
  // is read from there). Returns 0, or -1 when it cannot be started.
  int Start(const std::string& program, const std::vector<std::string>& args, const std::string& workingDirectory = {});

  // The first line of stdout without its newline; empty when none came in
  // time. It returns as soon as the line is in, so the default wait is one a
  // busy machine keeps.
  std::string ReadFirstLine(int timeoutMs = 10000);
  // The next line of stdout not taken yet, from the first on, without its
  // newline; empty when none came in time. Returns as soon as it is in.
  std::string TakeLine(int timeoutMs = 3000);

  void Signal(int number);

  // Waits for the child to end: its exit code, 128 + signal when a signal
  // killed it, -1 when it is still running after timeoutMs.
  int WaitExit(int timeoutMs);

  bool Running();
  pid_t Pid() const { return pid_; }
  // The CPU time the child has used so far, user and system, all its
  // threads, in seconds; -1 when it cannot be read (it has ended).
  double CpuSeconds() const;

  // Everything the child wrote to stdout / stderr so far (call after WaitExit).
  std::string StdoutText();
  std::string StderrText();

 private:
  static void Drain(int fd, std::string& into);
  // Where the first line end at or after from is in outText_, waiting for it
  // up to timeoutMs or until the output ends; npos when none came.
  size_t WaitForLineEnd(size_t from, int timeoutMs);

  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string outText_;
  size_t taken_ = 0;  // the part of outText_ that TakeLine has handed out
  std::string errText_;
};

}  // namespace linekit
