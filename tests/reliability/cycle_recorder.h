#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "poll_cycle.h"
#include "serial_link.h"

// What one poll cycle did on a real line: every read's result, the bytes it
// actually received, its outputs, and whether it kept to the reading rules.
struct CycleRecord {
  std::vector<uint8_t> received;
  std::vector<int> reads;  // each read's result: a count, or -1
  std::vector<std::string> statuses;
  std::vector<std::string> dataTexts;
  int pumps = 0;
  int waits = 0;
  double startMs = 0;  // monotonic wall clock
  double endMs = 0;
  bool readAfterSixBytes = false;
  bool readAfterWindow = false;
  bool stoppedEarly = false;  // ended with fewer than six bytes inside the window

  double Ms() const { return endMs - startMs; }
  std::string Status() const { return statuses.empty() ? std::string() : statuses.back(); }
};

// Runs poll cycles on a serial link with the real tick count, a counting
// message pump and a sleeping wait, recording each one.
class CycleRecorder {
 public:
  explicit CycleRecorder(transponder::SerialLink& link);
  CycleRecorder(const CycleRecorder&) = delete;
  CycleRecorder& operator=(const CycleRecorder&) = delete;

  CycleRecord Run();

 private:
  transponder::PollCycle::Io MakeIo();

  transponder::SerialLink& link_;
  CycleRecord current_;
  bool ticked_ = false;
  uint32_t firstTick_ = 0;
  uint32_t lastTick_ = 0;
  transponder::PollCycle cycle_;
};
