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
  const uint32_t waitMs = WaitForFrameMs(start);
  uint8_t buffer[SerialLink::kMaxRead];
  bool fullReadDone = false;  // the read that waits for a frame to begin
  uint32_t now = start;
  auto elapsed = [&] { return static_cast<uint32_t>(now - start); };

  for (;;) {
    if (Stopped()) return true;
    // A burst under way is the newest to come: it is waited for.
    if (cutter_.HasNewest() && !cutter_.Collecting()) break;
    if (!cutter_.Collecting() && elapsed() >= waitMs) break;
    io_.processMessages();
    if (Stopped()) return true;
    // The read's wait is reckoned from its own start: messages take time.
    now = io_.tickCount();
    const uint32_t readStart = now;
    const uint32_t waitLeft = elapsed() < waitMs ? waitMs - elapsed() : 0;
    const uint32_t quietLeft = cutter_.QuietLeft(now);
    // A full read waits for a frame to begin on a quiet line. While a burst
    // is under way, or dropped, a read waits no longer than the quiet that
    // would end it, so that bytes it brings are known to belong to it.
    const bool full = cutter_.Between() && !fullReadDone && elapsed() < kWindowMs;
    uint32_t readMs = SerialLink::kReadTimeoutMs;
    if (!full) readMs = cutter_.Between() ? waitLeft : cutter_.Collecting() ? quietLeft : std::min(quietLeft, waitLeft);
    if (readMs == 0) readMs = 1;  // what has come meanwhile
    const int n = full ? io_.read(buffer, SerialLink::kMaxRead) : io_.readFor(buffer, SerialLink::kMaxRead, readMs);
    now = io_.tickCount();
    if (n >= 0) {
      if (full) fullReadDone = true;
      cutter_.Take(buffer, n, readStart, readStart + readMs, now);
      continue;
    }
    // No port, or it has gone: what had come is judged, and the rest of the
    // window waited for the next message rather than spun.
    cutter_.Lose(now);
    if (elapsed() >= kWindowMs || Stopped()) break;
    io_.waitForMessages(kWindowMs - elapsed());
    now = io_.tickCount();
    if (elapsed() >= kWindowMs) break;
  }
  if (Stopped()) return true;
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

uint32_t PollCycle::WaitForFrameMs(uint32_t startMs) const {
  uint32_t lastMs = 0, repeatMs = 0;
  const uint32_t fullRead = SerialLink::kReadTimeoutMs;
  if (!cutter_.LastFrame(lastMs, repeatMs) || repeatMs == 0 || repeatMs > kLongestRepeatMs) return fullRead;
  const auto dueIn = static_cast<int32_t>(lastMs + repeatMs + kRepeatSlackMs - startMs);
  return dueIn > static_cast<int32_t>(fullRead) ? static_cast<uint32_t>(dueIn) : fullRead;
}

void PollCycle::Listen(uint32_t maxMs) {
  if (running_ || Stopped()) return;
  RunningFlag flag(running_);
  uint8_t buffer[SerialLink::kMaxRead];
  const uint32_t began = io_.tickCount();
  // A wait of a millisecond takes what is there without waiting for more. A
  // burst under way is read no longer than its quiet, so that bytes that come
  // in time are known to, however late the read returns.
  uint32_t readMs = maxMs > 0 ? maxMs : 1;
  if (!cutter_.Between()) readMs = std::min(readMs, std::max<uint32_t>(1, cutter_.QuietLeft(began)));
  const int n = io_.readFor(buffer, SerialLink::kMaxRead, readMs);
  const uint32_t now = io_.tickCount();
  if (n >= 0) {
    // Called with nothing to wait for, the line has just had bytes.
    cutter_.Take(buffer, n, began, began + readMs, now, maxMs == 0);
    return;
  }
  cutter_.Lose(now);
  if (maxMs > 0 && !Stopped()) io_.waitForMessages(maxMs);
}

}  // namespace transponder
