#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "linekit/pty_pair.h"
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

// Forks a child that runs setUp and tells the parent whether it held, then
// waits for a signal (stays) or ends. The child's pid, or -1 when none could
// be made; ok is what setUp answered (false without a child).
pid_t ForkReportingSetUp(const std::function<bool()>& setUp, bool stays, bool& ok);

// Runs work in a child that is user uid (and its group of the same number,
// with no others), as root may make it: what work answered, or empty when
// the child could not become that user or ended without an answer.
std::string AnswerAs(uid_t uid, const std::function<std::string()>& work);

// Checks that a program that has ended gave the line back as it found it:
// the settings it had before (as the keeper saw them then), and the device
// free for a link of the test's, with its lock directory (the system's when
// empty).
void ExpectLineGivenBack(const linekit::PtyPair& line, const termios& before, const std::string& lockDir = {});

// A pseudo-terminal whose master another process holds, as a bridge to a
// network serial server or the simulator does, keeping a slave descriptor
// too: the line's other end, in a child that writes on the master what
// Send hands it, until the object goes.
class OtherEnd {
 public:
  OtherEnd();
  ~OtherEnd();
  OtherEnd(const OtherEnd&) = delete;
  OtherEnd& operator=(const OtherEnd&) = delete;

  // Empty when the child could not open a pseudo-terminal.
  const std::string& SlavePath() const { return slavePath_; }
  pid_t Pid() const { return pid_; }
  // Has the child write the byte on the line. 0, or -1.
  int Send(uint8_t byte);

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  std::string slavePath_;
};

// A process that uses a terminal as someone's session does: it has it open
// (a shell has its terminal open), or it has it as the controlling terminal
// of a session of its own with every descriptor of it closed. It stays until
// the object goes, or End.
class TerminalUser {
 public:
  enum Way { kHasItOpen, kControllingTerminalOnly };
  TerminalUser(const std::string& terminal, Way way);
  ~TerminalUser();
  TerminalUser(const TerminalUser&) = delete;
  TerminalUser& operator=(const TerminalUser&) = delete;

  // The terminal was opened (and, for a session, made its controlling terminal).
  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  void End();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace testing_support
