#include "frame_cutter.h"

namespace transponder {

namespace {
uint32_t Since(uint32_t thenMs, uint32_t nowMs) { return static_cast<uint32_t>(nowMs - thenMs); }
}  // namespace

void FrameCutter::Close(uint32_t nowMs) {
  if (state_ == State::Quiet) return;
  if (Since(lastBytesMs_, nowMs) >= kGapMs) {
    if (state_ == State::Collecting) Judge(nowMs);
    state_ = State::Quiet;
  } else if (state_ == State::Dropping && Since(droppingSinceMs_, nowMs) >= kDropLimitMs) {
    state_ = State::Quiet;
  }
}

void FrameCutter::Take(const uint8_t* bytes, int n, uint32_t nowMs) {
  Close(nowMs);
  if (n <= 0) return;
  if (state_ == State::Quiet) {
    burst_ = Burst{};
    state_ = State::Collecting;
  }
  lastBytesMs_ = nowMs;
  if (state_ == State::Dropping) return;
  for (int i = 0; i < n && burst_.count + i < kFrameLength; ++i) burst_.bytes[burst_.count + i] = bytes[i];
  burst_.count += n;
  if (burst_.count >= kFrameLength) {
    Judge(nowMs);
    state_ = State::Dropping;
    droppingSinceMs_ = nowMs;
  }
}

void FrameCutter::Lose(uint32_t nowMs) {
  if (state_ == State::Collecting) Judge(nowMs);
  state_ = State::Quiet;
}

uint32_t FrameCutter::QuietLeft(uint32_t nowMs) const {
  if (state_ == State::Quiet) return 0;
  const uint32_t quiet = Since(lastBytesMs_, nowMs);
  uint32_t left = quiet >= kGapMs ? 0 : kGapMs - quiet;
  if (state_ == State::Dropping) {
    const uint32_t dropping = Since(droppingSinceMs_, nowMs);
    const uint32_t limitLeft = dropping >= kDropLimitMs ? 0 : kDropLimitMs - dropping;
    if (limitLeft < left) left = limitLeft;
  }
  return left;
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
