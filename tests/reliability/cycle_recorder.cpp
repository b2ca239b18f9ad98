#include "cycle_recorder.h"

#include "pty_pair.h"
#include "tick_count.h"

using transponder::PollCycle;

CycleRecorder::CycleRecorder(transponder::SerialLink& link) : link_(link), cycle_(MakeIo()) {}

PollCycle::Io CycleRecorder::MakeIo() {
  PollCycle::Io io;
  io.tickCount = [this] {
    const uint32_t now = transponder::TickCount();
    if (!ticked_) {
      ticked_ = true;
      firstTick_ = now;
    }
    lastTick_ = now;
    return now;
  };
  io.processMessages = [this] { ++current_.pumps; };
  io.waitForMessages = [this](uint32_t maxMs) {
    ++current_.waits;
    testing_support::SleepMs(maxMs);
  };
  io.read = [this](uint8_t* buffer, int maxBytes) {
    // The cycle's own clock, as it last looked at it before this read.
    if (current_.received.size() >= 6) current_.readAfterSixBytes = true;
    if (static_cast<uint32_t>(lastTick_ - firstTick_) >= PollCycle::kWindowMs) current_.readAfterWindow = true;
    const int n = link_.Read(buffer, maxBytes);
    current_.reads.push_back(n);
    if (n > 0) current_.received.insert(current_.received.end(), buffer, buffer + n);
    return n;
  };
  io.setStatus = [this](const std::string& s) { current_.statuses.push_back(s); };
  io.setDataAndRepaint = [this](const std::string& s) { current_.dataTexts.push_back(s); };
  return io;
}

CycleRecord CycleRecorder::Run() {
  current_ = CycleRecord{};
  ticked_ = false;
  current_.startMs = testing_support::MonotonicMs();
  cycle_.Run();
  current_.endMs = testing_support::MonotonicMs();
  current_.stoppedEarly =
      current_.received.size() < 6 && static_cast<uint32_t>(lastTick_ - firstTick_) < PollCycle::kWindowMs;
  return current_;
}
