#include "transponder/poll_cycle.h"

#include <algorithm>
#include <utility>

#include "transponder/frame.h"
#include "transponder/monotonic_clock.h"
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

PollCycle::PollCycle(CycleLine& line, MessagePump& pump, Output& output, CardPresence* presence)
    : line_(line), pump_(pump), output_(output), presence_(presence) {}

void PollCycle::BeforeRead() {
  if (presence_ != nullptr) line_.Timeline().WantLookAt(presence_->LookWantedNs(line_.Timeline()));
}

bool PollCycle::AfterRead(const uint8_t* buffer, int n, uint32_t nowMs) {
  if (n < 0) {
    cutter_.Lose(nowMs);
    if (presence_ != nullptr && !Stopped()) presence_->Lost(line_.Timeline());
    return false;
  }
  cutter_.Take(buffer, n, line_.Timeline(), nowMs);
  if (presence_ != nullptr) {
    Burst frame;
    if (cutter_.JustJudgedFrame(frame)) presence_->Judged(frame);
    presence_->Look(line_.Timeline());
  }
  return true;
}

bool PollCycle::Run() {
  if (running_) return false;
  RunningFlag flag(running_);

  const uint32_t start = line_.TickCount();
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
    pump_.ProcessPending();
    if (Stopped()) return true;
    // The read's wait is reckoned from its own start: messages take time.
    now = line_.TickCount();
    const uint32_t waitLeft = elapsed() < waitMs ? waitMs - elapsed() : 0;
    const uint32_t quietLeft = cutter_.QuietLeft(line_.Timeline(), now);
    // A full read waits for a frame to begin on a quiet line. While a burst
    // is under way, or dropped, a read waits no longer than the quiet that
    // would end it, so that bytes it brings are known to belong to it.
    const bool full = cutter_.Between() && !fullReadDone && elapsed() < kWindowMs;
    uint32_t readMs = SerialLink::kReadTimeoutMs;
    if (!full) readMs = cutter_.Between() ? waitLeft : cutter_.Collecting() ? quietLeft : std::min(quietLeft, waitLeft);
    if (readMs == 0) readMs = 1;  // what has come meanwhile
    BeforeRead();
    const int n = full ? line_.Read(buffer, SerialLink::kMaxRead) : line_.ReadFor(buffer, SerialLink::kMaxRead, readMs);
    now = line_.TickCount();
    if (AfterRead(buffer, n, now)) {
      if (full) fullReadDone = true;
      continue;
    }
    // No port, or it has gone: what had come is judged, and the rest of the
    // window waited for the next message rather than spun.
    if (elapsed() >= kWindowMs || Stopped()) break;
    pump_.WaitFor(kWindowMs - elapsed());
    now = line_.TickCount();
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
    output_.SetStatus(kStatusNoTransponder);
  } else if (FrameIsValid(burst.bytes)) {
    output_.SetDataAndRepaint(FrameDisplayText(burst.bytes));
    output_.SetStatus(kStatusDataOk);
  } else {
    output_.SetStatus(kStatusDamaged);
  }
}

uint32_t PollCycle::WaitForFrameMs(uint32_t startMs) const {
  uint32_t lastMs = 0, repeatMs = 0;
  const uint32_t fullRead = SerialLink::kReadTimeoutMs;
  if (!cutter_.LastFrame(lastMs, repeatMs)) return fullRead;
  // A period longer than any reader's is a card taken away and brought back:
  // its next frame's period is as unknown as a first frame's.
  constexpr uint32_t kLongestSeenMs = kLongestRepeatMs + kLongestRepeatMs / 10;
  uint32_t expectedMs = kLongestSeenMs;
  if (repeatMs > 0 && repeatMs <= kLongestSeenMs) expectedMs = repeatMs + repeatMs / 4;
  // The frame lies in the past: its age is the unsigned difference, right
  // across the counter's wrap, where a signed one turns an age of 2^31 ms or
  // more into a wait of weeks.
  const uint32_t sinceMs = startMs - lastMs;
  const uint32_t dueMs = expectedMs + kRepeatSlackMs;
  if (sinceMs >= dueMs) return fullRead;
  return std::max(dueMs - sinceMs, fullRead);
}

LineCounts PollCycle::Counts() const {
  LineCounts counts = cutter_.Counts();
  if (presence_ != nullptr) counts.stays = presence_->Stays();
  return counts;
}

uint32_t PollCycle::NextLookInMs(uint32_t nowMs, bool& restOfFrame) const {
  restOfFrame = false;
  uint32_t inMs = kNoLook;
  if (presence_ != nullptr && !presence_->Card().empty()) {
    const LineTimeline& timeline = line_.Timeline();
    const int64_t since = timeline.QuietSinceNs();
    inMs = std::max<uint32_t>(1, LineTimeline::MsUntil(since, presence_->LookWantedNs(timeline) - since, nowMs));
  }
  if (cutter_.Between()) return inMs;
  const uint32_t quietIn = std::min(inMs, std::max<uint32_t>(1, cutter_.QuietLeft(line_.Timeline(), nowMs)));
  const int64_t restNs = SerialLink::FrameRestNs(cutter_.Collected());
  if (!cutter_.Collecting() || restNs <= 0) return quietIn;
  const auto restMs = static_cast<uint32_t>((restNs + kNsPerMs - 1) / kNsPerMs);
  if (restMs >= quietIn) return quietIn;
  restOfFrame = true;
  return restMs;
}

void PollCycle::Listen(uint32_t maxMs) {
  if (running_ || Stopped()) return;
  RunningFlag flag(running_);
  uint8_t buffer[SerialLink::kMaxRead];
  const uint32_t began = line_.TickCount();
  // A wait of a millisecond takes what is there without waiting for more. A
  // burst under way is read no longer than its quiet, so that bytes that come
  // in time are known to, however late the read returns.
  uint32_t readMs = maxMs > 0 ? maxMs : 1;
  if (!cutter_.Between()) readMs = std::min(readMs, std::max<uint32_t>(1, cutter_.QuietLeft(line_.Timeline(), began)));
  BeforeRead();
  const int n = line_.ReadFor(buffer, SerialLink::kMaxRead, readMs);
  if (AfterRead(buffer, n, line_.TickCount())) return;
  if (maxMs > 0 && !Stopped()) pump_.WaitFor(maxMs);
}

}  // namespace transponder
