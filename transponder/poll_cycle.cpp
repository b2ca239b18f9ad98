#include "poll_cycle.h"

#include <utility>

#include "frame.h"

namespace transponder {

namespace {
constexpr int kReadBufferSize = 200;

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
  uint8_t buffer[kReadBufferSize];

  auto elapsed = [&] { return static_cast<uint32_t>(io_.tickCount() - start); };

  while (elapsed() < kWindowMs && count < kFrameLength) {
    io_.processMessages();
    const int n = io_.read(buffer, kReadBufferSize);
    if (n < 0) {
      // No port, or it has gone: wait for the next message rather than spin.
      const uint32_t spent = elapsed();
      if (spent < kWindowMs) io_.waitForMessages(kWindowMs - spent);
      continue;
    }
    for (int i = 0; i < n && count + i < kFrameLength; ++i) frame[count + i] = buffer[i];
    count += n;
  }

  if (count != kFrameLength) {
    io_.setStatus(kStatusNoTransponder);
  } else if (FrameIsValid(frame)) {
    io_.setDataAndRepaint(FrameDisplayText(frame));
    io_.setStatus(kStatusDataOk);
  } else {
    io_.setStatus(kStatusDamaged);
  }
  return true;
}

}  // namespace transponder
