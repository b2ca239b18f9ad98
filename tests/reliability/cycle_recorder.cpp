/*
 * Runs a poll cycle on a serial link through a tracer and turns the trace into a record that tests
 * can check against the cycle's rules. Each run clears the tracer first, so a record covers one
 * cycle only.
 */
#include "cycle_recorder.h"

#include <gtest/gtest.h>

#include "pty_pair.h"
#include "tick_count.h"

using testing_support::CycleTrace;
using transponder::PollCycle;

namespace {

// The read callbacks hold the link by reference, so it must outlive the recorder.
PollCycle::Io LineIo(transponder::SerialLink& link) {
  return {transponder::TickCount,
          [] {},
          [](uint32_t maxMs) { testing_support::SleepMs(maxMs); },
          [&link](uint8_t* buffer, int maxBytes) { return link.Read(buffer, maxBytes); },
          [&link](uint8_t* buffer, int maxBytes, uint32_t maxMs) {
            return link.ReadFor(buffer, maxBytes, static_cast<int>(maxMs));
          },
          {},
          {}};
}

}  // namespace

CycleRecorder::CycleRecorder(transponder::SerialLink& link) : cycle_(tracer_.Wrap(LineIo(link))) {}

CycleRecord CycleRecorder::Run() {
  tracer_.Reset();
  CycleRecord record;
  // The two clock readings enclose the cycle alone, leaving the trace's evaluation out of the
  // measured time.
  record.startMs = testing_support::MonotonicMs();
  cycle_.Run();
  record.endMs = testing_support::MonotonicMs();
  record.trace = tracer_.Trace();
  record.received = record.trace.Judged();
  record.discarded = record.trace.Discarded();
  record.reads = record.trace.ReadResults();
  record.pumps = record.trace.Count(CycleTrace::Kind::Pump);
  record.waits = record.trace.Count(CycleTrace::Kind::Wait);
  return record;
}

// ADD_FAILURE does not end the test, so one call reports each broken rule.
void ExpectFollowsTheRules(const CycleRecord& record, const std::string& context) {
  for (const std::string& broken : testing_support::BrokenRules(record.trace))
    ADD_FAILURE() << context << " (" << record.received.size() << " bytes judged): " << broken;
}
