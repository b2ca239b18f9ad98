#pragma once

#include <cstdint>

#include "transponder/frame.h"
#include "transponder/line_counts.h"
#include "transponder/line_timeline.h"

namespace transponder {

// What the line brought between two quiets, as it was judged: its length and
// the bytes a frame would be.
struct Burst {
  int count = 0;  // every byte, kept or not
  uint8_t bytes[kFrameLength] = {};
  uint32_t judgedAtMs = 0;            // tick count
  int64_t lastByNs = kLongAgoNs;      // its last byte had come by then (the line's timeline)
  int64_t quietSinceNs = kLongAgoNs;  // and before its first the line had been silent since then

  bool IsFrame() const { return count == kFrameLength; }
};

// The line's one framing rule. A reader marks nothing but the quiet between
// its frames, so bytes belong together while the line never falls quiet for
// the gap (LineTimeline::kGapMs): pieces a transport makes of a frame are
// joined, frames a reader repeats are kept apart. Six bytes are judged as
// soon as the read that brings them has returned, fewer once the line has
// fallen quiet, more at once; what follows six or more without that quiet
// belongs to no frame and is dropped, however long it lasts.
//
// A burst begins only where the line's timeline proves a quiet of the gap
// before its first byte (LineTimeline::MayBeginFrame): bytes that may have
// waited out a stall of the program are never taken for bytes that came
// after a quiet, and the bytes of two stretches of the line (an opening, a
// suspend between them) never belong to one burst. A burst whose start the
// timing cannot prove is joined to what came before, or dropped with it,
// never judged on its own: where the proof is missing the bursts are lost,
// not guessed. The cutter keeps no timing of its own; it asks the timeline.
// Fed with every read from the line, between polls as well as during them, so
// the timing of bytes that come while no poll waits is not lost in the queue.
class FrameCutter {
 public:
  static constexpr uint32_t kGapMs = LineTimeline::kGapMs;

  // A read that returned at nowMs (a tick count) with n bytes (n <= 0:
  // none); timeline: the line's, which says when they came.
  void Take(const uint8_t* bytes, int n, const LineTimeline& timeline, uint32_t nowMs);
  // The line has gone (or no read is possible): what was under way is judged
  // now, with what it has, and what comes next begins a stretch of its own.
  void Lose(uint32_t nowMs);

  // How much longer a read must find the line quiet before the burst under
  // way, or the dropping, is over; 0 when the line is between bursts or the
  // quiet is due. Only a read that finds the line quiet ends either: a read
  // that waits this long tells whether the next bytes still belong to it.
  uint32_t QuietLeft(const LineTimeline& timeline, uint32_t nowMs) const;
  // Bytes have come, fewer than six, and the line has not fallen quiet yet.
  bool Collecting() const { return state_ == State::Collecting; }
  // How many of them.
  int Collected() const { return Collecting() ? burst_.count : 0; }
  // No burst under way, nothing dropped: the next bytes begin a burst.
  bool Between() const { return state_ == State::Quiet; }

  // A judged burst that has not been handed out yet.
  bool HasNewest() const { return hasPending_; }
  // The burst a poll shows: the newest valid frame judged since the last
  // one handed out, else the newest damaged frame, else the newest burst.
  bool TakeNewest(Burst& burst);
  // The six-byte burst (a frame, valid or not) that the last Take judged,
  // if it judged one: for the card's presence, which follows every frame.
  bool JustJudgedFrame(Burst& frame) const;

  // When the last six-byte burst was judged, and the time from the one
  // before it; false when fewer than one, 0 when fewer than two.
  bool LastFrame(uint32_t& atMs, uint32_t& repeatMs) const;

  // Every burst as it was judged, since the start: frames good and damaged,
  // and the bursts no frame could be proven in (those of another length,
  // and each run of bytes dropped for want of a quiet before it, counted
  // once it ends). The stays are the presence's: 0 here.
  const LineCounts& Counts() const { return counts_; }

 private:
  enum class State { Quiet, Collecting, Dropping };
  static constexpr uint64_t kNoStretch = UINT64_MAX;
  void EndBurst(uint32_t nowMs);
  void EndDropping();
  void Judge(uint32_t nowMs, const LineTimeline* timeline);

  State state_ = State::Quiet;
  uint64_t stretch_ = kNoStretch;  // the line's stretch the state belongs to; none before the first read
  Burst burst_;
  Burst pending_;
  int pendingRank_ = -1;  // 2 a valid frame, 1 a damaged one, 0 any other burst
  bool hasPending_ = false;
  Burst justJudged_;
  bool hasJustJudged_ = false;
  bool hasFrame_ = false;
  uint32_t lastFrameMs_ = 0;
  uint32_t repeatMs_ = 0;
  LineCounts counts_;
  bool dropped_ = false;  // bytes dropped since the dropping began
};

}  // namespace transponder
