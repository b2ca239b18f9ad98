#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "transponder/cycle_line.h"
#include "transponder/line_timeline.h"
#include "transponder/message_pump.h"

namespace linekit {

// A reader line on a fake millisecond clock, read as the serial link reads
// it, by a program that can be held up: bytes arrive at scripted times; a
// read takes what has come, goes on until the line is quiet for 4 ms after a
// byte or its time is up, and tells the line's timeline what its own looks
// prove, as the link does. A hold-up of the reading program lets bytes
// arrive unread, and what the next read tells of them covers the whole
// hold-up. The line's past is known: it was quiet before its start. Also
// the cycle's message pump: there are no messages, and a wait for them lets
// the fake time pass.
class ScriptedLine : public transponder::CycleLine, public transponder::MessagePump {
 public:
  struct Arrival {
    uint64_t atMs;
    uint8_t byte;
  };
  // What happens to one read of the program, counted from 0.
  struct HoldUp {
    uint64_t read;
    // Fails: the device is gone for that read, and opened again for the next.
    enum class When { BeforeTaking, AfterLooking, Fails } when;
    uint32_t ms;  // how long it is held up; for Fails, how long a wait for messages then lasts at most
  };

  // arrivals in order of their times; holdUps in order of their reads.
  ScriptedLine(uint64_t startMs, std::vector<Arrival> arrivals, std::deque<HoldUp> holdUps = {});

  // Every look at the clock costs a millisecond, so a cycle always ends.
  uint32_t TickCount() override { return static_cast<uint32_t>(now_++); }
  int Read(uint8_t* buffer, int maxBytes) override;
  int ReadFor(uint8_t* buffer, int maxBytes, uint32_t maxMs) override;
  transponder::LineTimeline& Timeline() override { return timeline_; }

  void ProcessPending() override {}
  void WaitFor(uint32_t maxMs) override;
  bool Stopped() const override { return false; }

  // Lets time pass with nobody reading.
  void Pass(uint64_t ms) { now_ += ms; }
  // The machine sleeps for ms: CLOCK_BOOTTIME runs on, the fake clock (the
  // program's CLOCK_MONOTONIC) stops; the bytes the reader sent meanwhile are
  // lost (the arrivals leave them out). The reads tell the timeline of both
  // clocks before they take bytes, as the link does.
  void Suspend(uint64_t ms) { bootAheadMs_ += ms; }
  // The driver counts an error: bytes lost to an overrun (the arrivals leave
  // them out), told to the timeline before the next bytes are taken.
  void CountError() { ++errors_; }

  bool Over() const { return next_ >= arrivals_.size() && holdUps_.empty(); }
  uint64_t Now() const { return now_; }

 private:
  HoldUp NextHoldUp();
  // What the reads tell the timeline before they take bytes: the clocks, the
  // error counters.
  void CheckLine();
  static int64_t Ns(uint64_t ms) { return static_cast<int64_t>(ms) * transponder::kNsPerMs; }

  uint64_t now_;
  std::vector<Arrival> arrivals_;
  std::deque<HoldUp> holdUps_;
  size_t next_ = 0;
  uint64_t reads_ = 0;
  transponder::LineTimeline timeline_;
  bool reopen_ = false;
  uint64_t bootAheadMs_ = 0;
  uint64_t errors_ = 0;
  uint32_t failureWaitMs_ = 0;
};

}  // namespace linekit
