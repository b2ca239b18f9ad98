#pragma once

#include <cstdint>

#include "transponder/frame.h"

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
// is dropped, however long it lasts: a burst that began anywhere but after a
// quiet could be a frame's tail and the next one's head, whose check passes.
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

  // A read that began at startMs (tick counts), was to end at the latest at
  // deadlineMs, returned at nowMs with n bytes; n <= 0: the line was quiet
  // until now. Its last byte came about the link's 4 ms before it returned
  // (or right then, when its deadline ended it),
  // its first about a character time a byte before that, and before the
  // deadline. A read that did not wait for them found them queued: they may
  // have come as early as the last read returned, so they are taken to have
  // (a stall between two reads does not cut a frame). watched: the read began
  // the moment the line had bytes (an event loop's notice), so they came just
  // before it.
  void Take(const uint8_t* bytes, int n, uint32_t startMs, uint32_t deadlineMs, uint32_t nowMs, bool watched = false);
  // The line has gone (or no read is possible): what was under way is judged
  // now, with what it has.
  void Lose(uint32_t nowMs);

  // How much longer the line must stay quiet before the burst under way, or
  // the dropping, is over; 0 when the line is between bursts or the quiet is
  // due. Only a read that brings nothing ends either: a read that waits this
  // long tells whether the next bytes still belong to it.
  uint32_t QuietLeft(uint32_t nowMs) const;
  // Bytes have come, fewer than six, and the line has not fallen quiet yet.
  bool Collecting() const { return state_ == State::Collecting; }
  // No burst under way, nothing dropped: the next bytes begin a burst.
  bool Between() const { return state_ == State::Quiet; }

  // The newest judged burst that has not been handed out yet.
  bool HasNewest() const { return hasNewest_; }
  bool TakeNewest(Burst& burst);

  // When the last six-byte burst (a frame, valid or not) was judged, and the
  // time from the one before it; false when fewer than one, 0 when fewer than two.
  bool LastFrame(uint32_t& atMs, uint32_t& repeatMs) const;

 private:
  enum class State { Quiet, Collecting, Dropping };
  void Close(uint32_t nowMs);
  void Judge(uint32_t nowMs);

  State state_ = State::Quiet;
  Burst burst_;
  uint32_t lastByteMs_ = 0;
  uint32_t lastReadEndMs_ = 0;
  bool hasRead_ = false;
  Burst newest_;
  bool hasNewest_ = false;
  bool hasFrame_ = false;
  uint32_t lastFrameMs_ = 0;
  uint32_t repeatMs_ = 0;
};

}  // namespace transponder
