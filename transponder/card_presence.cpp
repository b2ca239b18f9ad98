#include "transponder/card_presence.h"

#include <algorithm>

#include "transponder/frame.h"

namespace transponder {

void CardPresence::Learn(uint32_t periodMs) {
  if (periodMs < kShortestPeriodMs || periodMs > kLongestPeriodMs) return;
  if (leftSinceLast_) {
    // A stay ended on silence between the two frames: the card was away for
    // a while, or the reader has become slower and the silence its period
    // allowed was too short. The time between them stands alone until the
    // next one tells which.
    before_ = periods_;
    periods_.assign(1, periodMs);
    alone_ = true;
    return;
  }
  if (alone_) {
    alone_ = false;
    // Much shorter: the card had been away, and that time was none of the
    // reader's.
    if (periodMs * 3 < periods_.front() * 2) periods_ = before_;
  }
  periods_.push_back(periodMs);
  while (periods_.size() > kPeriodsKept) periods_.pop_front();
}

void CardPresence::Judged(const Burst& frame) {
  if (!frame.IsFrame() || !FrameIsValid(frame.bytes)) return;
  const std::string data = FrameDisplayText(frame.bytes);
  // The time between two frames of the card with nothing between them: no
  // frame lost between (its bytes would be there), no past unknown.
  if (hasLast_ && data == lastData_ && frame.quietSinceNs == lastNs_ && frame.lastByNs > lastNs_)
    Learn(static_cast<uint32_t>(std::min<int64_t>((frame.lastByNs - lastNs_) / kNsPerMs, UINT32_MAX)));
  hasLast_ = true;
  lastData_ = data;
  lastNs_ = frame.lastByNs;
  leftSinceLast_ = false;
  if (card_ == data) return;
  if (!card_.empty()) {
    const std::string gone = card_;
    card_ = data;
    listener_.CardLeft(gone, Ending::kAnotherCard);
  }
  card_ = data;
  ++stays_;
  listener_.CardCame(data);
}

void CardPresence::Look(const LineTimeline& timeline) {
  if (card_.empty() || !timeline.QuietFor(int64_t{SilenceMs()} * kNsPerMs)) return;
  const std::string gone = card_;
  card_.clear();
  leftSinceLast_ = true;
  listener_.CardLeft(gone, Ending::kSilence);
}

void CardPresence::Lost(const LineTimeline& timeline) {
  if (!timeline.HasGone()) return;
  periods_.clear();
  alone_ = false;
  hasLast_ = false;
  leftSinceLast_ = false;
  if (card_.empty()) return;
  const std::string gone = card_;
  card_.clear();
  listener_.CardLeft(gone, Ending::kLineGone);
}

int64_t CardPresence::LookWantedNs(const LineTimeline& timeline) const {
  if (card_.empty()) return LineTimeline::kNoLookNs;
  return timeline.QuietSinceNs() + int64_t{SilenceMs()} * kNsPerMs;
}

uint32_t CardPresence::PeriodMs() const {
  return periods_.empty() ? 0 : *std::min_element(periods_.begin(), periods_.end());
}

uint32_t CardPresence::SilenceMs() const {
  if (periods_.empty()) return kUnknownPeriodSilenceMs;
  const uint32_t shortest = *std::min_element(periods_.begin(), periods_.end());
  const uint32_t longest = *std::max_element(periods_.begin(), periods_.end());
  const uint32_t silence = std::max(shortest + shortest / 4, longest) + kSlackMs;
  // One time between frames alone may be one that a stall made short: it
  // makes a silence longer than an unknown period's, never shorter.
  return periods_.size() < 2 ? std::max(silence, kUnknownPeriodSilenceMs) : silence;
}

}  // namespace transponder
