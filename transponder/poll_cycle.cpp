#include "transponder/poll_cycle.h"

#include <algorithm>
#include <utility>

#include "transponder/frame.h"
#include "transponder/serial_link.h"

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
  uint8_t frame[kFrameLength] = {};
  int count = 0;  // bytes beyond the frame are counted, not kept
  uint8_t buffer[SerialLink::kMaxRead];

  auto elapsed = [&] { return static_cast<uint32_t>(io_.tickCount() - start); };
  auto keep = [&](int n) {
    for (int i = 0; i < n && count + i < kFrameLength; ++i) frame[count + i] = buffer[i];
    count += n;
  };

  while (count == 0 && elapsed() < kWindowMs && !Stopped()) {
    io_.processMessages();
    if (Stopped()) break;
    const int n = io_.read(buffer, SerialLink::kMaxRead);
    if (n < 0) {
      // No port, or it has gone: wait for the next message rather than spin.
      const uint32_t spent = elapsed();
      if (spent < kWindowMs && !Stopped()) io_.waitForMessages(kWindowMs - spent);
      continue;
    }
    keep(n);
  }

  // A frame has begun, however late in its read: its pieces follow within
  // the gap, whether or not the window is over.
  while (count > 0 && count < kFrameLength && !Stopped()) {
    io_.processMessages();
    if (Stopped()) break;
    const int n = io_.readFor(buffer, SerialLink::kMaxRead, kResyncGapMs);
    if (n <= 0) break;
    keep(n);
  }
  // Stopped midway: nothing to show, and no one to show it to.
  if (Stopped()) return true;

  if (count != kFrameLength) {
    io_.setStatus(kStatusNoTransponder);
  } else if (FrameIsValid(frame)) {
    io_.setDataAndRepaint(FrameDisplayText(frame));
    io_.setStatus(kStatusDataOk);
  } else {
    io_.setStatus(kStatusDamaged);
  }
  // Fewer than six bytes ended on a quiet line (or a gone device) already.
  if (count >= kFrameLength) Resynchronise();
  return true;
}

void PollCycle::Resynchronise() {
  // Whatever follows the judged bytes without a pause belongs to no frame
  // this cycle could show; the next cycle must start on a frame's first byte.
  uint8_t buffer[SerialLink::kMaxRead];
  const uint32_t began = io_.tickCount();
  while (!Stopped()) {
    const uint32_t spent = static_cast<uint32_t>(io_.tickCount() - began);
    if (spent >= kResyncLimitMs) return;
    io_.processMessages();
    if (Stopped()) return;
    if (io_.readFor(buffer, SerialLink::kMaxRead, std::min(kResyncGapMs, kResyncLimitMs - spent)) <= 0) return;
  }
}

}  // namespace transponder
