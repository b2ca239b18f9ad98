#include "poll_cycle.h"

#include <utility>

#include "frame.h"
#include "serial_link.h"

namespace transponder {

namespace {

// Clears the running flag however the cycle ends.
class RunningFlag {
 public:
  explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~RunningFlag() { flag_ = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  bool& flag_;
};
}  // namespace

PollCycle::PollCycle(Io io) : io_(std::move(io)) {}

bool PollCycle::Run() {
  if (running_) return false;
  RunningFlag flag(running_);

  const uint32_t start = io_.tickCount();
  uint8_t buffer[SerialLink::kMaxRead];
  bool fullReadDone = false;  // the read that waits for a frame to begin
  uint32_t now = start;
  auto elapsed = [&] { return static_cast<uint32_t>(now - start); };

  for (;;) {
    if (Stopped()) return true;
    cutter_.Take(nullptr, 0, now);
    // A burst under way is the newest to come: it is waited for.
    if (cutter_.HasNewest() && !cutter_.Collecting()) break;
    const uint32_t quietLeft = cutter_.QuietLeft(now);
    uint32_t repeatEnd = 0;
    bool full = false;
    uint32_t waitMs = 0;
    if (quietLeft > 0) {
      waitMs = quietLeft;
    } else if (!fullReadDone && elapsed() < kWindowMs) {
      full = true;
    } else if (fullReadDone && RepeatDue(repeatEnd) && static_cast<int32_t>(repeatEnd - now) > 0) {
      waitMs = repeatEnd - now;
    } else {
      break;
    }
    io_.processMessages();
    if (Stopped()) return true;
    const int n = full ? io_.read(buffer, SerialLink::kMaxRead) : io_.readFor(buffer, SerialLink::kMaxRead, waitMs);
    now = io_.tickCount();
    if (n >= 0) {
      if (full) fullReadDone = true;
      cutter_.Take(buffer, n, now);
      continue;
    }
    // No port, or it has gone: what had come is judged, and the rest of the
    // window waited for the next message rather than spun.
    cutter_.Lose(now);
    if (elapsed() < kWindowMs && !Stopped()) io_.waitForMessages(kWindowMs - elapsed());
    now = io_.tickCount();
  }
  Burst newest;
  if (!cutter_.TakeNewest(newest)) newest = Burst{};
  Show(newest);
  return true;
}

void PollCycle::Show(const Burst& burst) {
  if (!burst.IsFrame()) {
    io_.setStatus(kStatusNoTransponder);
  } else if (FrameIsValid(burst.bytes)) {
    io_.setDataAndRepaint(FrameDisplayText(burst.bytes));
    io_.setStatus(kStatusDataOk);
  } else {
    io_.setStatus(kStatusDamaged);
  }
}

bool PollCycle::RepeatDue(uint32_t& endMs) const {
  uint32_t lastMs = 0, repeatMs = 0;
  if (!cutter_.LastFrame(lastMs, repeatMs) || repeatMs == 0 || repeatMs > kLongestRepeatMs) return false;
  endMs = lastMs + repeatMs + kRepeatSlackMs;
  return true;
}

void PollCycle::Listen(uint32_t maxMs) {
  if (running_ || Stopped()) return;
  RunningFlag flag(running_);
  uint8_t buffer[SerialLink::kMaxRead];
  // A wait of a millisecond takes what is there without waiting for more.
  const int n = io_.readFor(buffer, SerialLink::kMaxRead, maxMs > 0 ? maxMs : 1);
  const uint32_t now = io_.tickCount();
  if (n >= 0) {
    cutter_.Take(buffer, n, now);
    return;
  }
  cutter_.Lose(now);
  if (maxMs > 0 && !Stopped()) io_.waitForMessages(maxMs);
}

}  // namespace transponder
