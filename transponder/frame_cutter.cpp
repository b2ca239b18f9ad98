#include "transponder/frame_cutter.h"

namespace transponder {

namespace {

uint32_t Since(uint32_t thenMs, uint32_t nowMs) { return static_cast<uint32_t>(nowMs - thenMs); }

}  // namespace

void FrameCutter::Take(const uint8_t* bytes, int n, const LineTimeline& timeline, uint32_t nowMs) {
  hasJustJudged_ = false;
  if (stretch_ != timeline.Stretch()) {
    // A line newly opened, or one whose past is unknown again, may go on
    // with a frame's tail: nothing before joins what comes after.
    stretch_ = timeline.Stretch();
    if (state_ == State::Collecting) Judge(nowMs, nullptr);
    EndDropping();
    state_ = State::Dropping;
  }
  if (n > 0) {
    if (timeline.MayBeginFrame()) {
      EndBurst(nowMs);
      burst_ = Burst{};
      burst_.quietSinceNs = timeline.QuietBeforeLastReadNs();
      state_ = State::Collecting;
    } else if (state_ == State::Quiet) {
      state_ = State::Dropping;
    }
    if (state_ == State::Collecting) {
      for (int i = 0; i < n && burst_.count + i < kFrameLength; ++i) burst_.bytes[burst_.count + i] = bytes[i];
      burst_.count += n;
      if (burst_.count >= kFrameLength) {
        Judge(nowMs, &timeline);
        state_ = State::Dropping;
      }
    } else {
      dropped_ = true;
    }
  }
  if (state_ != State::Quiet && timeline.QuietFor(LineTimeline::kGapNs)) EndBurst(nowMs);
}

void FrameCutter::Lose(uint32_t nowMs) {
  hasJustJudged_ = false;
  if (state_ == State::Collecting) Judge(nowMs, nullptr);
  EndDropping();
  state_ = State::Dropping;
  stretch_ = kNoStretch;
}

void FrameCutter::EndBurst(uint32_t nowMs) {
  if (state_ == State::Collecting) Judge(nowMs, nullptr);
  EndDropping();
  state_ = State::Quiet;
}

// Bytes dropped without a quiet between them were one burst, whatever their
// number: a flood, frames run together, the rest of a stretch begun unseen.
void FrameCutter::EndDropping() {
  if (dropped_) ++counts_.burstsUnframed;
  dropped_ = false;
}

uint32_t FrameCutter::QuietLeft(const LineTimeline& timeline, uint32_t nowMs) const {
  if (state_ == State::Quiet) return 0;
  // Before the first read, or after the line was lost: its next stretch
  // begins with a quiet of the gap.
  if (stretch_ == kNoStretch) return kGapMs;
  return LineTimeline::MsUntil(timeline.QuietSinceNs(), LineTimeline::kGapNs, nowMs);
}

bool FrameCutter::TakeNewest(Burst& burst) {
  if (!hasPending_) return false;
  burst = pending_;
  hasPending_ = false;
  pendingRank_ = -1;
  return true;
}

bool FrameCutter::JustJudgedFrame(Burst& frame) const {
  if (!hasJustJudged_) return false;
  frame = justJudged_;
  return true;
}

bool FrameCutter::LastFrame(uint32_t& atMs, uint32_t& repeatMs) const {
  atMs = lastFrameMs_;
  repeatMs = repeatMs_;
  return hasFrame_;
}

void FrameCutter::Judge(uint32_t nowMs, const LineTimeline* timeline) {
  burst_.judgedAtMs = nowMs;
  if (timeline != nullptr) burst_.lastByNs = timeline->LastByteByNs();
  const int rank = !burst_.IsFrame() ? 0 : FrameIsValid(burst_.bytes) ? 2 : 1;
  if (rank == 2) {
    ++counts_.framesGood;
  } else if (rank == 1) {
    ++counts_.framesDamaged;
  } else {
    ++counts_.burstsUnframed;
  }
  // A good frame is not hidden by a damaged one, or by noise, after it.
  if (rank >= pendingRank_) {
    pending_ = burst_;
    pendingRank_ = rank;
    hasPending_ = true;
  }
  if (!burst_.IsFrame()) return;
  justJudged_ = burst_;
  hasJustJudged_ = true;
  repeatMs_ = hasFrame_ ? Since(lastFrameMs_, nowMs) : 0;
  lastFrameMs_ = nowMs;
  hasFrame_ = true;
}

}  // namespace transponder
