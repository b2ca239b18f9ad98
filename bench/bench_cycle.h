#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "poll_cycle.h"
#include "serial_link.h"

namespace bench {

// The program's poll cycle on a real serial link, with the Qt message pump,
// timed and watched from the outside: it tells when a cycle's first read
// begins and what each cycle ended with.
class BenchCycle {
 public:
  struct Outcome {
    std::string status;
    std::string data;      // what the cycle showed, empty unless it set data
    int64_t resultNs = 0;  // when the status was set (CLOCK_MONOTONIC)
  };

  explicit BenchCycle(transponder::SerialLink& link);

  // Called right before the first read of every cycle, with its time.
  void OnFirstRead(std::function<void(int64_t readStartNs)> hook) { onFirstRead_ = std::move(hook); }
  // Called at the end of every cycle.
  void OnResult(std::function<void(const Outcome&)> hook) { onResult_ = std::move(hook); }

  // One cycle, as a tick of the window's timer runs it. False when it was
  // skipped because a cycle is running already.
  bool Run();

  const Outcome& Last() const { return last_; }
  int64_t CyclesRun() const { return cyclesRun_; }

 private:
  transponder::SerialLink& link_;
  transponder::PollCycle cycle_;
  std::function<void(int64_t)> onFirstRead_;
  std::function<void(const Outcome&)> onResult_;
  bool readStarted_ = false;
  std::string data_;
  Outcome last_;
  int64_t cyclesRun_ = 0;
};

}  // namespace bench
