#include "linekit/scripted_line.h"

#include <algorithm>
#include <utility>

#include "transponder/serial_link.h"

namespace linekit {

namespace {

// A look the timeline wants or needs at a moment in ns, as the fake clock's
// millisecond at or after it; UINT64_MAX for none.
uint64_t LookMs(int64_t atNs) {
  if (atNs == transponder::LineTimeline::kNoLookNs) return UINT64_MAX;
  if (atNs <= 0) return 0;
  return static_cast<uint64_t>((atNs + transponder::kNsPerMs - 1) / transponder::kNsPerMs);
}

}  // namespace

ScriptedLine::ScriptedLine(uint64_t startMs, std::vector<Arrival> arrivals, std::deque<HoldUp> holdUps)
    : now_(startMs), arrivals_(std::move(arrivals)), holdUps_(std::move(holdUps)) {}

ScriptedLine::HoldUp ScriptedLine::NextHoldUp() {
  const uint64_t read = reads_++;
  while (!holdUps_.empty() && holdUps_.front().read < read) holdUps_.pop_front();
  if (!holdUps_.empty() && holdUps_.front().read == read) {
    const HoldUp holdUp = holdUps_.front();
    holdUps_.pop_front();
    return holdUp;
  }
  return {read, HoldUp::When::AfterLooking, 0};
}

void ScriptedLine::CheckLine() {
  timeline_.ClocksRead(Ns(now_), Ns(now_ + bootAheadMs_));
  timeline_.ErrorsCounted(errors_, Ns(now_));
}

int ScriptedLine::Read(uint8_t* buffer, int maxBytes) {
  return ReadFor(buffer, maxBytes, transponder::SerialLink::kReadTimeoutMs);
}

int ScriptedLine::ReadFor(uint8_t* buffer, int maxBytes, uint32_t maxMs) {
  timeline_.ReadBegins();
  const HoldUp holdUp = NextHoldUp();
  if (holdUp.when == HoldUp::When::Fails) {
    failureWaitMs_ = holdUp.ms;
    timeline_.Gone();
    reopen_ = true;
    return -1;
  }
  failureWaitMs_ = 0;
  if (reopen_) {
    // Back, and opened again: its past is unknown.
    timeline_.Opened(Ns(now_));
    reopen_ = false;
  }
  CheckLine();
  const uint64_t deadline = now_ + maxMs;
  const uint64_t returnAt = LookMs(timeline_.WantedLookNs());
  const int gapMs = transponder::SerialLink::kInterByteGapMs;
  uint64_t lastTake = 0;
  int count = 0;
  bool heldBeforeTaking = holdUp.when == HoldUp::When::BeforeTaking && holdUp.ms > 0;
  while (count < maxBytes) {
    const uint64_t next = next_ < arrivals_.size() ? arrivals_[next_].atMs : UINT64_MAX;
    uint64_t until = count == 0 ? deadline : std::min<uint64_t>(deadline, lastTake + gapMs);
    // The look that proves a new stretch's quiet, and one asked for, are
    // made when due, as the link's own waits wake for them.
    const uint64_t proving = LookMs(timeline_.ProvingLookNs());
    if (count == 0 && proving < until && next > std::max(proving, now_)) {
      now_ = std::max(proving, now_);
      timeline_.FoundEmpty(Ns(now_));
      continue;
    }
    // With nothing read, the read ends at the look asked for.
    if (count == 0 && returnAt <= until) until = std::max(returnAt, now_);
    if (next > std::max(until, now_)) {
      // Found empty when the time ran out.
      now_ = std::max(until, now_);
      timeline_.FoundEmpty(Ns(now_));
      break;
    }
    // Woken by the bytes, or they were there already.
    uint64_t take = std::max(next, now_);
    if (heldBeforeTaking) {
      take += holdUp.ms;
      heldBeforeTaking = false;
    }
    now_ = std::max(now_, take);
    CheckLine();
    while (next_ < arrivals_.size() && arrivals_[next_].atMs <= take && count < maxBytes)
      buffer[count++] = arrivals_[next_++].byte;
    const bool tookAll = next_ >= arrivals_.size() || arrivals_[next_].atMs > take;
    timeline_.Took(Ns(take), Ns(take), tookAll);
    now_ = take;
    lastTake = take;
  }
  if (holdUp.when == HoldUp::When::AfterLooking) now_ += holdUp.ms;
  return count;
}

void ScriptedLine::WaitFor(uint32_t maxMs) {
  const uint32_t wanted = failureWaitMs_ > 0 ? failureWaitMs_ : maxMs;
  now_ += std::min(wanted, maxMs);
}

}  // namespace linekit
