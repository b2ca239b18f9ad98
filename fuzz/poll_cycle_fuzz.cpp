// Arbitrary byte streams, arriving at arbitrary times, read by a program
// that is held up at arbitrary moments, through the poll cycle.
//
// Input: four bytes of start tick (little-endian, so the counter's wrap is
// reached), one flag byte (bit 0: a tick during message processing tries a
// nested cycle; the rest: how long the line is listened to between cycles,
// in 2 ms), then records:
//   0xFF k d     the read k reads after the last such record fails at once
//                (the device is gone for that read, and opened again for the
//                next); a wait for messages then lasts d ms (or its whole
//                allowance, if shorter)
//   0xFE k s     the read k reads after the last such record is held up s ms:
//                s odd, between the moment the line had bytes and the read
//                that takes them; s even, after its last look at the line
//                (linekit::ScriptedLine)
//   0xFD t       the line stays quiet t * 8 ms longer before what comes next
//                (a slow reader)
//   g h bytes    h % 64 + 1 bytes arrive g ms after the last ones (h's
//                bytes follow, as far as the input goes)
// The line behaves as the serial link reports it (linekit::ScriptedLine):
// bytes that arrive while the program is held up wait unread, and what a
// read's times say of them covers the whole hold-up.
//
// Every cycle is checked against the same rules as the tests on real lines
// (linekit/cycle_rules.h), and against the line's own arrival times: no
// frame shown began anywhere but after a quiet of the gap.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "linekit/cycle_rules.h"
#include "linekit/line_truth.h"
#include "linekit/recorded_output.h"
#include "linekit/scripted_line.h"
#include "transponder/message_pump.h"
#include "transponder/poll_cycle.h"
#include "transponder/serial_link.h"

namespace {

using linekit::CycleTracer;
using transponder::PollCycle;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "poll cycle broke a rule: %s\n", what.c_str());
  std::abort();
}

// The line's pump, which tries a nested cycle at every round of messages
// when asked to.
class NestingPump : public transponder::MessagePump {
 public:
  NestingPump(linekit::ScriptedLine& line, bool tryNested) : line_(line), tryNested_(tryNested) {}
  void Try(PollCycle& cycle, CycleTracer& tracer) {
    cycle_ = &cycle;
    tracer_ = &tracer;
  }
  void ProcessPending() override {
    if (tryNested_ && cycle_ != nullptr) tracer_->NoteNestedRun(cycle_->Run());
  }
  void WaitFor(uint32_t maxMs) override { line_.WaitFor(maxMs); }
  bool Stopped() const override { return false; }

 private:
  linekit::ScriptedLine& line_;
  bool tryNested_;
  PollCycle* cycle_ = nullptr;
  CycleTracer* tracer_ = nullptr;
};

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Next() { return Done() ? 0 : data_[pos_++]; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  uint64_t start = 0;
  for (int i = 0; i < 4; ++i) start |= static_cast<uint64_t>(script.Next()) << (8 * i);
  const uint8_t flags = script.Next();
  const bool tryNested = (flags & 1) != 0;

  using linekit::ScriptedLine;
  std::vector<ScriptedLine::Arrival> arrivals;
  std::deque<ScriptedLine::HoldUp> holdUps;
  linekit::LineTruth truth;
  uint64_t at = start + 1;
  uint64_t eventRead = 0;
  while (!script.Done()) {
    const uint8_t head = script.Next();
    if (head == 0xFD) {
      at += script.Next() * 8u;
      continue;
    }
    if (head == 0xFF || head == 0xFE) {
      eventRead += script.Next();
      const uint8_t ms = script.Next();
      const auto when = head == 0xFF  ? ScriptedLine::HoldUp::When::Fails
                        : ms % 2 == 1 ? ScriptedLine::HoldUp::When::BeforeTaking
                                      : ScriptedLine::HoldUp::When::AfterLooking;
      holdUps.push_back({eventRead, when, ms});
      ++eventRead;
      continue;
    }
    at += head;
    const int n = script.Next() % 64 + 1;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n && !script.Done(); ++i) bytes.push_back(script.Next());
    for (const uint8_t b : bytes) arrivals.push_back({at, b});
    truth.Wrote(bytes, static_cast<double>(at), static_cast<double>(at));
  }

  ScriptedLine line(start, std::move(arrivals), std::move(holdUps));
  NestingPump pump(line, tryNested);
  linekit::RecordedOutput output;
  CycleTracer tracer(line, pump, output);
  PollCycle poll(tracer, tracer, tracer);
  pump.Try(poll, tracer);
  // The line's own times are exact here: no slack for a writer's clock.
  linekit::CycleRules rules(&truth, 0);
  // The same line across cycles, as the bytes left over belong to the next
  // one; between cycles the line is listened to as the programs do, for as
  // long as the flag byte's upper bits say (none: cycles back to back).
  const uint32_t listenMs = static_cast<uint32_t>(flags >> 1) * 2u;
  for (int round = 0; round < 24; ++round) {
    tracer.NoteRun();
    if (!poll.Run()) Fail("a cycle refused to run");
    if (poll.IsRunning()) Fail("still running after it returned");
    std::vector<std::string> broken = rules.Check(tracer.Trace());
    if (!broken.empty()) Fail(broken.front());
    tracer.Reset();
    if (line.Over()) break;
    for (uint32_t listened = 0; listened < listenMs && !line.Over();) {
      const uint64_t before = line.Now();
      tracer.NoteListen(listenMs - listened);
      poll.Listen(listenMs - listened);
      listened += static_cast<uint32_t>(line.Now() - before);
    }
  }
  return 0;
}
