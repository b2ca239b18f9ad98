#include "transponder/frame_cutter.h"

#include <algorithm>

#include "transponder/monotonic_clock.h"

namespace transponder {

namespace {

uint32_t Since(uint32_t thenMs, uint32_t nowMs) { return static_cast<uint32_t>(nowMs - thenMs); }

constexpr int64_t kGapNs = FrameCutter::kGapMs * kNsPerMs;

}  // namespace

void FrameCutter::Take(const uint8_t* bytes, int n, const ReadTimes& times, uint32_t nowMs) {
  if (!watching_ || times.watchedFromNs != watchedFromNs_) {
    // A line newly opened may have begun with a frame's tail.
    watching_ = true;
    watchedFromNs_ = times.watchedFromNs;
    if (state_ == State::Collecting) Judge(nowMs);
    state_ = State::Dropping;
    lastByNs_ = std::max(lastByNs_, times.watchedFromNs);
  }
  if (n > 0) {
    if (state_ != State::Quiet && times.firstAfterNs - lastByNs_ >= kGapNs) EndBurst(nowMs);
    if (state_ == State::Quiet) {
      burst_ = Burst{};
      state_ = State::Collecting;
    }
    lastByNs_ = std::max(lastByNs_, times.lastByNs);
    if (state_ == State::Collecting) {
      for (int i = 0; i < n && burst_.count + i < kFrameLength; ++i) burst_.bytes[burst_.count + i] = bytes[i];
      burst_.count += n;
      if (burst_.count >= kFrameLength) {
        Judge(nowMs);
        state_ = State::Dropping;
      }
    }
  }
  if (state_ != State::Quiet && times.nextAfterNs - lastByNs_ >= kGapNs) EndBurst(nowMs);
}

void FrameCutter::Lose(uint32_t nowMs) {
  if (state_ == State::Collecting) Judge(nowMs);
  state_ = State::Dropping;
  watching_ = false;
}

void FrameCutter::EndBurst(uint32_t nowMs) {
  if (state_ == State::Collecting) Judge(nowMs);
  state_ = State::Quiet;
}

uint32_t FrameCutter::QuietLeft(uint32_t nowMs) const {
  if (state_ == State::Quiet) return 0;
  // Before the first read, or behind a line whose past was never unknown.
  if (!watching_) return kGapMs;
  if (lastByNs_ < 0) return 0;
  // The tick count is the same clock in whole milliseconds: a read begun at
  // nowMs that lasts this long finds the line quiet at or after the moment due.
  // The last byte lies in the past, so the time since it is an unsigned
  // difference, right across the counter's wrap.
  const auto lastByMs = static_cast<uint32_t>(lastByNs_ / kNsPerMs);
  const uint32_t sinceMs = nowMs - lastByMs;
  const auto dueMs = static_cast<uint32_t>((lastByNs_ % kNsPerMs + kGapNs + kNsPerMs - 1) / kNsPerMs);
  return sinceMs < dueMs ? dueMs - sinceMs : 0;
}

bool FrameCutter::TakeNewest(Burst& burst) {
  if (!hasPending_) return false;
  burst = pending_;
  hasPending_ = false;
  pendingRank_ = -1;
  return true;
}

bool FrameCutter::LastFrame(uint32_t& atMs, uint32_t& repeatMs) const {
  atMs = lastFrameMs_;
  repeatMs = repeatMs_;
  return hasFrame_;
}

void FrameCutter::Judge(uint32_t nowMs) {
  burst_.judgedAtMs = nowMs;
  const int rank = !burst_.IsFrame() ? 0 : FrameIsValid(burst_.bytes) ? 2 : 1;
  // A good frame is not hidden by a damaged one, or by noise, after it.
  if (rank >= pendingRank_) {
    pending_ = burst_;
    pendingRank_ = rank;
    hasPending_ = true;
  }
  if (!burst_.IsFrame()) return;
  repeatMs_ = hasFrame_ ? Since(lastFrameMs_, nowMs) : 0;
  lastFrameMs_ = nowMs;
  hasFrame_ = true;
}

}  // namespace transponder
