#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cycle_rules.h"
#include "poll_cycle.h"
#include "serial_link.h"

// What one poll cycle did on a real line, taken from its trace.
struct CycleRecord {
  testing_support::CycleTrace trace;
  std::vector<uint8_t> received;   // the bytes it judged
  std::vector<uint8_t> discarded;  // read after judging, until the line fell quiet
  std::vector<int> reads;          // each read's result: a count, or -1
  int pumps = 0;
  int waits = 0;
  double startMs = 0;  // monotonic wall clock
  double endMs = 0;

  double Ms() const { return endMs - startMs; }
  std::string Status() const { return trace.Status(); }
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
  testing_support::CycleTracer tracer_;
  transponder::PollCycle cycle_;
};

// Adds a test failure, prefixed with context, for every rule the cycle broke.
void ExpectFollowsTheRules(const CycleRecord& record, const std::string& context);
