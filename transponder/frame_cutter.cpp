#include "transponder/frame_cutter.h"

#include "transponder/serial_link.h"

namespace transponder {

namespace {

uint32_t Since(uint32_t thenMs, uint32_t nowMs) { return static_cast<uint32_t>(nowMs - thenMs); }
bool Before(uint32_t aMs, uint32_t bMs) { return static_cast<int32_t>(aMs - bMs) < 0; }

// 11 bits at 9600 baud, in microseconds.
constexpr uint32_t kCharacterUs = 1146;
// A read that returns later than its bytes take (the link's quiet after
// them, plus this) waited for the first one.
constexpr uint32_t kWaitSlackMs = 2;

}  // namespace

void FrameCutter::Take(const uint8_t* bytes, int n, uint32_t startMs, uint32_t deadlineMs, uint32_t nowMs,
                       bool watched) {
  const uint32_t lastLook = lastReadEndMs_;
  const bool looked = hasRead_;
  lastReadEndMs_ = nowMs;
  hasRead_ = true;
  if (n <= 0) {
    if (state_ == State::Quiet || Since(lastByteMs_, nowMs) < kGapMs) return;
    if (state_ == State::Collecting) Judge(nowMs);
    state_ = State::Quiet;
    return;
  }
  const uint32_t spread = static_cast<uint32_t>(n - 1) * kCharacterUs / 1000;
  // A read ended by its deadline may have had its last byte right then.
  const uint32_t lastByte =
      Before(nowMs, deadlineMs) ? nowMs - static_cast<uint32_t>(SerialLink::kInterByteGapMs) : nowMs - 1;
  uint32_t firstByte = lastByte - spread;
  // A read that brings bytes had them before its end.
  if (!Before(firstByte, deadlineMs)) firstByte = deadlineMs - 1;
  const bool waited =
      watched || Since(startMs, nowMs) > static_cast<uint32_t>(SerialLink::kInterByteGapMs) + spread + kWaitSlackMs;
  if (!waited && looked && Before(lastLook, firstByte)) firstByte = lastLook;
  if (state_ != State::Quiet && !Before(firstByte, lastByteMs_ + kGapMs)) {
    // The quiet came before these bytes.
    if (state_ == State::Collecting) Judge(nowMs);
    state_ = State::Quiet;
  }
  if (state_ == State::Quiet) {
    burst_ = Burst{};
    state_ = State::Collecting;
  }
  if (Before(lastByteMs_, lastByte) || burst_.count == 0) lastByteMs_ = lastByte;
  if (state_ == State::Dropping) return;
  for (int i = 0; i < n && burst_.count + i < kFrameLength; ++i) burst_.bytes[burst_.count + i] = bytes[i];
  burst_.count += n;
  if (burst_.count >= kFrameLength) {
    Judge(nowMs);
    state_ = State::Dropping;
  }
}

void FrameCutter::Lose(uint32_t nowMs) {
  if (state_ == State::Collecting) Judge(nowMs);
  state_ = State::Quiet;
}

uint32_t FrameCutter::QuietLeft(uint32_t nowMs) const {
  if (state_ == State::Quiet) return 0;
  const uint32_t quiet = Since(lastByteMs_, nowMs);
  return quiet >= kGapMs ? 0 : kGapMs - quiet;
}

bool FrameCutter::TakeNewest(Burst& burst) {
  if (!hasNewest_) return false;
  burst = newest_;
  hasNewest_ = false;
  return true;
}

bool FrameCutter::LastFrame(uint32_t& atMs, uint32_t& repeatMs) const {
  atMs = lastFrameMs_;
  repeatMs = repeatMs_;
  return hasFrame_;
}

void FrameCutter::Judge(uint32_t nowMs) {
  burst_.judgedAtMs = nowMs;
  newest_ = burst_;
  hasNewest_ = true;
  if (!burst_.IsFrame()) return;
  repeatMs_ = hasFrame_ ? Since(lastFrameMs_, nowMs) : 0;
  lastFrameMs_ = nowMs;
  hasFrame_ = true;
}

}  // namespace transponder
