#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "transponder/poll_cycle.h"
#include "transponder/read_times.h"

namespace linekit {

// A reader line on a fake millisecond clock, read as the serial link reads
// it, by a program that can be held up: bytes arrive at scripted times; a
// read takes what has come, goes on until the line is quiet for 4 ms after a
// byte or its time is up, and says when its bytes came as far as its own
// looks prove it (transponder::ReadTimes). A hold-up of the reading program
// lets bytes arrive unread, and what the next read says of them covers the
// whole hold-up. The line's past is known: it was quiet before its start.
class ScriptedLine {
 public:
  struct Arrival {
    uint64_t atMs;
    uint8_t byte;
  };
  // What happens to one read of the program, counted from 0.
  struct HoldUp {
    uint64_t read;
    enum class When { BeforeTaking, AfterLooking, Fails } when;
    uint32_t ms;  // how long it is held up; for Fails, how long a wait for messages then lasts at most
  };

  // arrivals in order of their times; holdUps in order of their reads.
  ScriptedLine(uint64_t startMs, std::vector<Arrival> arrivals, std::deque<HoldUp> holdUps = {});

  // Every look at the clock costs a millisecond, so a cycle always ends.
  uint32_t Tick() { return static_cast<uint32_t>(now_++); }
  int Read(uint8_t* buffer, int maxBytes, uint32_t maxMs, transponder::ReadTimes& times);
  void WaitForMessages(uint32_t maxMs);
  // Lets time pass with nobody reading.
  void Pass(uint32_t ms) { now_ += ms; }

  // The cycle's Io on this line, the outputs given.
  transponder::PollCycle::Io Io(std::function<void(const std::string&)> setStatus,
                                std::function<void(const std::string&)> setData);

  bool Over() const { return next_ >= arrivals_.size() && holdUps_.empty(); }
  uint64_t Now() const { return now_; }

 private:
  HoldUp NextHoldUp();

  uint64_t now_;
  std::vector<Arrival> arrivals_;
  std::deque<HoldUp> holdUps_;
  size_t next_ = 0;
  uint64_t reads_ = 0;
  int64_t unreadAfterNs_ = transponder::kLongAgoNs;
  uint32_t failureWaitMs_ = 0;
};

}  // namespace linekit
