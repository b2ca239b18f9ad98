#pragma once

#include <cstdint>

#include "transponder/frame.h"
#include "transponder/read_times.h"

namespace transponder {

// What the line brought between two quiets, as it was judged: its length and
// the bytes a frame would be.
struct Burst {
  int count = 0;  // every byte, kept or not
  uint8_t bytes[kFrameLength] = {};
  uint32_t judgedAtMs = 0;  // tick count

  bool IsFrame() const { return count == kFrameLength; }
};

// The line's one framing rule. A reader marks nothing but the quiet between
// its frames, so bytes belong together while the line never falls quiet for
// kGapMs: pieces a transport makes of a frame are joined, frames a reader
// repeats are kept apart. Six bytes are judged as soon as the read that
// brings them has returned, fewer once the line has fallen quiet, more at
// once; what follows six or more without that quiet belongs to no frame and
// is dropped, however long it lasts.
//
// A burst begins only where the reads prove a quiet of kGapMs before its
// first byte (ReadTimes): bytes that may have waited out a stall of the
// program are never taken for bytes that came after a quiet. Every rotation
// of a valid frame is valid too (the XOR of all six bytes is 0), so a frame's
// tail and the next one's head would pass the check; a burst whose start
// the timing cannot prove is therefore joined to what came before, or
// dropped with it, never judged on its own. Where the proof is missing the
// bursts are lost, not guessed. The line's past before it was opened is
// unknown: a quiet is proven from then on.
// Fed with every read from the line, between polls as well as during them, so
// the timing of bytes that come while no poll waits is not lost in the queue.
class FrameCutter {
 public:
  // The quiet from one burst's last byte to the next one's first: above the
  // pauses inside a frame (a split 1 + 5 with a 25 ms pause, 26 ms from byte
  // to byte; 16 ms USB packets), below the quiet between a reader's whole
  // frames at its fastest repeat, 38 ms at 45 ms. Nearer the latter: a
  // reader that repeats so fast loses nothing by a frame run into the next
  // and dropped, one that sends a frame a second loses the frame cut in two.
  static constexpr uint32_t kGapMs = 35;

  // A read that returned at nowMs (a tick count) with n bytes (n <= 0:
  // none), and when they came.
  void Take(const uint8_t* bytes, int n, const ReadTimes& times, uint32_t nowMs);
  // The line has gone (or no read is possible): what was under way is judged
  // now, with what it has, and the line's past is unknown again.
  void Lose(uint32_t nowMs);

  // How much longer a read must find the line quiet before the burst under
  // way, or the dropping, is over; 0 when the line is between bursts or the
  // quiet is due. Only a read that finds the line quiet ends either: a read
  // that waits this long tells whether the next bytes still belong to it.
  uint32_t QuietLeft(uint32_t nowMs) const;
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

  // When the last six-byte burst (a frame, valid or not) was judged, and the
  // time from the one before it; false when fewer than one, 0 when fewer than two.
  bool LastFrame(uint32_t& atMs, uint32_t& repeatMs) const;

 private:
  enum class State { Quiet, Collecting, Dropping };
  void EndBurst(uint32_t nowMs);
  void Judge(uint32_t nowMs);

  State state_ = State::Quiet;
  bool watching_ = false;      // a read has told when the line was opened
  int64_t watchedFromNs_ = 0;  // that moment
  Burst burst_;
  int64_t lastByNs_ = kLongAgoNs;  // the last byte under way, or dropped, had come by then
  Burst pending_;
  int pendingRank_ = -1;  // 2 a valid frame, 1 a damaged one, 0 any other burst
  bool hasPending_ = false;
  bool hasFrame_ = false;
  uint32_t lastFrameMs_ = 0;
  uint32_t repeatMs_ = 0;
};

}  // namespace transponder
