#pragma once

#include <cstdint>
#include <string>

namespace shell {

// The message pump of a program without a window. Every wait is one ppoll:
// on the line when there is one, on a pipe that the handlers of SIGTERM,
// SIGINT and SIGHUP write into, so a signal ends any wait at once, and on
// the program's output, so a reader of it that has gone (a pipe's other
// end, a stream socket's) ends the program while it waits for a card.
// SIGPIPE is ignored: a gone output shows as an error instead. One instance
// at a time; the dispositions found return when it goes. The poll cycle
// waits through it by a shell::CyclePump.
class PpollMessagePump {
 public:
  // outputName names outputFd in what Failure() says.
  explicit PpollMessagePump(int outputFd, std::string outputName = "standard output");
  ~PpollMessagePump();
  PpollMessagePump(const PpollMessagePump&) = delete;
  PpollMessagePump& operator=(const PpollMessagePump&) = delete;

  // Puts the handlers in place, before anything is held. 0, or -1.
  int Install();

  // A signal came, or the output has gone (or a wait failed); every wait
  // returns at once.
  bool Stopped() const { return signal_ != 0 || !failure_.empty(); }
  // Why the program cannot go on, "standard output: Broken pipe"; empty
  // while it can.
  const std::string& Failure() const { return failure_; }

  // Takes in what has happened, without waiting.
  void ProcessPending();
  // Waits until maxMs have passed or the program is stopped.
  void WaitFor(uint32_t maxMs);
  // The link's wait for a first byte: 1 once fd has something to read (or
  // has hung up), 0 once maxMs have passed, -1 once the program is stopped.
  int WaitForLine(int fd, int maxMs);

  // Writes all of text to the output, waiting for room as long as it takes
  // unless a signal comes. 0, or -1 when stopped before it was out or the
  // output failed (Failure() says why).
  int Write(const std::string& text);

 private:
  // One ppoll on the signal pipe, the output and fd (when >= 0, for events)
  // for at most timeoutNs (< 0: no end): 1 when fd is ready, 0 when the time
  // is up, -1 when stopped.
  int Poll(int fd, short events, int64_t timeoutNs);
  void TakeSignals();

  int outputFd_;
  std::string outputName_;
  int signal_ = 0;
  std::string failure_;
  bool installed_ = false;
};

}  // namespace shell
