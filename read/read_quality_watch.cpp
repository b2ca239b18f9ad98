#include "read/read_quality_watch.h"

namespace shell {

namespace {

constexpr uint32_t kMomentMs = 1000;

}  // namespace

std::string ReadQualityWatch::Look(uint32_t nowMs, const transponder::LineCounts& totals) {
  // Every comparison is an age, so the tick count's wrap changes nothing.
  if (moments_.empty() || nowMs - moments_.back().atMs >= kMomentMs)
    moments_.push_back({nowMs, totals.framesGood, totals.framesDamaged});
  while (moments_.size() > 1 && nowMs - moments_[1].atMs >= kMinuteMs) moments_.pop_front();
  const Moment& start = moments_.front();
  if (nowMs - start.atMs < kMinuteMs) return "";  // not a whole minute yet
  const uint64_t good = totals.framesGood - start.good;
  const uint64_t damaged = totals.framesDamaged - start.damaged;
  const uint64_t frames = good + damaged;
  if (frames < kFewestFrames || (said_ && nowMs - saidAtMs_ < kMinuteMs)) return "";
  const bool badly = good * 100 < kLowestGoodPercent * frames;
  if (badly == readingBadly_) return "";
  readingBadly_ = badly;
  said_ = true;
  saidAtMs_ = nowMs;
  // Cut as the quality is judged: below 50 % good is above 50 % damaged.
  const std::string damagedPercent = std::to_string(100 - good * 100 / frames) + " %";
  return badly
             ? damagedPercent + " of frames damaged in the last minute: a card at the edge of the field, or the antenna"
             : "frames read well again: " + damagedPercent + " of them damaged in the last minute";
}

}  // namespace shell
