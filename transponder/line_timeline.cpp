#include "transponder/line_timeline.h"

namespace transponder {

void LineTimeline::NewStretch(int64_t atNs) {
  watchedFromNs_ = atNs;
  ++stretch_;
  // Looked at a framing gap after, and a millisecond more for the clock's
  // whole milliseconds that the waits count in.
  provingLookNs_ = atNs + kGapNs + kNsPerMs;
  readTook_ = false;
}

void LineTimeline::Opened(int64_t atNs) {
  // What came before this moment, and may still wait to be read, is unknown;
  // the bytes read before were another stream's.
  unreadAfterNs_ = kLongAgoNs;
  lastByNs_ = kLongAgoNs;
  gone_ = false;
  // Another device, perhaps, with counters of its own.
  errorsCounted_ = false;
  NewStretch(atNs);
}

void LineTimeline::ClocksRead(int64_t monotonicNs, int64_t boottimeNs) {
  const int64_t ahead = boottimeNs - monotonicNs;
  if (clocksRead_ && ahead - bootAheadNs_ > kSuspendNs) PastUnknown(monotonicNs);
  if (!clocksRead_ || ahead > bootAheadNs_) bootAheadNs_ = ahead;
  clocksRead_ = true;
}

void LineTimeline::ErrorsCounted(uint64_t errors, int64_t atNs) {
  if (errorsCounted_ && errors != errors_) PastUnknown(atNs);
  errors_ = errors;
  errorsCounted_ = true;
}

void LineTimeline::PastUnknown(int64_t atNs) { NewStretch(atNs); }

void LineTimeline::ReadBegins() {
  readTook_ = false;
  readFirstAfterNs_ = kLongAgoNs;
  readLastByNs_ = kLongAgoNs;
}

void LineTimeline::Took(int64_t beforeNs, int64_t afterNs, bool tookAll) {
  if (!readTook_) {
    readTook_ = true;
    readFirstAfterNs_ = unreadAfterNs_;
    readQuietSinceNs_ = QuietSinceNs();
  }
  lastByNs_ = std::max(lastByNs_, afterNs);
  readLastByNs_ = lastByNs_;
  if (tookAll) FoundEmpty(beforeNs);
}

bool LineTimeline::SilentBetween(int64_t fromNs, int64_t toNs) const {
  if (toNs <= fromNs) return true;
  // Since the last byte, or since the past was unknown, up to the last look
  // that found the line empty.
  if (fromNs >= QuietSinceNs() && toNs <= unreadAfterNs_) return true;
  // Before the last read's bytes.
  return readTook_ && fromNs >= readQuietSinceNs_ && toNs <= readFirstAfterNs_;
}

bool LineTimeline::MayBeginFrame() const {
  return readTook_ && SilentBetween(readQuietSinceNs_, readQuietSinceNs_ + kGapNs);
}

ReadTimes LineTimeline::LastRead() const {
  ReadTimes times;
  times.watchedFromNs = watchedFromNs_;
  times.firstAfterNs = readTook_ ? readFirstAfterNs_ : kLongAgoNs;
  times.lastByNs = readTook_ ? readLastByNs_ : kLongAgoNs;
  times.nextAfterNs = unreadAfterNs_;
  return times;
}

uint32_t LineTimeline::MsUntil(int64_t sinceNs, int64_t afterNs, uint32_t nowMs) {
  if (sinceNs < 0) return 0;  // before the clock's start: long past
  const auto sinceMs = static_cast<uint32_t>(sinceNs / kNsPerMs);
  const uint32_t elapsedMs = nowMs - sinceMs;
  const int64_t dueMs = (sinceNs % kNsPerMs + afterNs + kNsPerMs - 1) / kNsPerMs;
  return elapsedMs < dueMs ? static_cast<uint32_t>(dueMs - elapsedMs) : 0;
}

}  // namespace transponder
