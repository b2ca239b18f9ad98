#pragma once

#include <algorithm>
#include <cstdint>

#include "transponder/monotonic_clock.h"

namespace transponder {

// Earlier than any time a clock gives, yet safe to subtract from one.
constexpr int64_t kLongAgoNs = INT64_MIN / 4;

// What the timeline knows of one read, on CLOCK_MONOTONIC: a record for a
// trace, and for the rule model that judges the cycle from the outside.
struct ReadTimes {
  // The line has been watched since then (opened, or its past unknown again):
  // what came before is unknown, and may have been a frame's first bytes.
  int64_t watchedFromNs = kLongAgoNs;
  int64_t firstAfterNs = kLongAgoNs;  // every byte the read brought came after this
  int64_t lastByNs = kLongAgoNs;      // and had come by this
  int64_t nextAfterNs = kLongAgoNs;   // the bytes still unread come after this
};

// The line's timeline: when its bytes came and where it was seen empty, as
// far as the reads themselves prove it, and nothing else. The one rule this
// program must never get wrong rests on it: every rotation of a valid frame
// is valid (the XOR of all six bytes is 0), so a frame's tail and the next
// one's head pass the check, and only a quiet of the gap before a burst,
// proven, tells a frame from such a pair. Every part that asks when bytes
// came asks here: the framing (FrameCutter), the cycle's waits, the card's
// presence (CardPresence), the link and the waits the message pumps do for it.
//
// The program can be held up at any moment (stopped, or starved on a busy
// machine), between any two instructions, and a byte that waited out such a
// stall in the kernel's queue looks just like one that has just come. So
// nothing is taken from how long a call took:
// - a byte has come once the line holds it for reading; a read() that
//   returns it proves only that it had come by the moment the read returned;
// - a read() that left room in its buffer took all there was, and one that
//   found nothing (EAGAIN) found the line empty: every byte not yet read came
//   after the moment that read() began;
// - a poll on the line that ran out its time looked at the line last after
//   the time ran out: the line was empty at its start plus its timeout;
// - what came before the line was opened is unknown, and so is what came
//   before a moment that makes its past unknown again: a frame's tail may
//   wait from then. A suspend is one (CLOCK_MONOTONIC stops in it, so the
//   bytes lost meanwhile leave no gap on the clock the reads are timed on,
//   and a frame's head would meet a later frame's tail), and so is a change
//   of the line's error counters (bytes the UART or the tty's buffer lost,
//   characters broken), which the reads learn of before they take the bytes
//   that follow the loss.
// What the reads cannot see is a delay inside the kernel itself (a driver
// that holds bytes back for longer than the gap inside a frame).
class LineTimeline {
 public:
  // The quiet from one burst's last byte to the next one's first: above the
  // pauses inside a frame (a split 1 + 5 with a 25 ms pause, 26 ms from byte
  // to byte; 16 ms USB packets), below the quiet between a reader's whole
  // frames at its fastest repeat, 38 ms at 45 ms. Nearer the latter: a
  // reader that repeats so fast loses nothing by a frame run into the next
  // and dropped, one that sends a frame a second loses the frame cut in two.
  static constexpr uint32_t kGapMs = 35;
  static constexpr int64_t kGapNs = int64_t{kGapMs} * kNsPerMs;
  // No look is due.
  static constexpr int64_t kNoLookNs = INT64_MAX;
  // CLOCK_BOOTTIME moved on this much against CLOCK_MONOTONIC is a suspend: a
  // suspend and resume take far longer, and a reading of the two clocks that
  // the program was held up between comes out this much later at worst only
  // on a machine that would lose the frame anyway.
  static constexpr int64_t kSuspendNs = 10 * kNsPerMs;

  // --- What the reads tell it (the serial link; a line played on a fake clock).

  // The line is opened at atNs: its past is unknown, and it has not gone.
  void Opened(int64_t atNs);
  // What came before atNs is unknown again, though the line stayed open.
  void PastUnknown(int64_t atNs);
  // The device has gone (a hang-up, the adapter pulled out).
  void Gone() { gone_ = true; }
  // The system's two clocks read together at monotonicNs: CLOCK_BOOTTIME
  // runs on through a suspend, CLOCK_MONOTONIC does not. Where the first has
  // moved on against the second since the last reading, the machine slept
  // between, and the past is unknown from monotonicNs on. Read before every
  // read() and after every wait.
  void ClocksRead(int64_t monotonicNs, int64_t boottimeNs);
  // The line's error counters, summed, read at atNs (before a read()):
  // bytes lost to an overrun of the UART or of the tty's buffer, characters
  // with a framing error, breaks. A change since the last reading makes the
  // past unknown from atNs on. A driver without counters (a pseudo-terminal)
  // is never asked.
  void ErrorsCounted(uint64_t errors, int64_t atNs);
  // A read begins: what it takes is recorded as one read's.
  void ReadBegins();
  // A read() was called at beforeNs and returned bytes at afterNs; tookAll:
  // it left room in its buffer, so it took all there was.
  void Took(int64_t beforeNs, int64_t afterNs, bool tookAll);
  // A look found nothing unread at atNs.
  void FoundEmpty(int64_t atNs) { unreadAfterNs_ = std::max(unreadAfterNs_, atNs); }
  // A look is wanted at atNs (the card's presence, for a silence it waits to
  // see proven): a read that has nothing ends once a look at or after atNs has
  // found the line empty, so that the one who asked learns of it at once.
  // kNoLookNs: none.
  void WantLookAt(int64_t atNs) { wantedLookNs_ = atNs; }

  // --- The two questions everything else asks.

  // May a frame begin with the first byte of the last read? Only where the
  // line was seen silent for the gap right before it, since the byte before
  // it and since the line's past was last unknown.
  bool MayBeginFrame() const;
  // Has the line been silent from fromNs to toNs, as far as the reads prove
  // it? Known of the silence since the last byte (up to where the line was
  // last seen empty), and of the one before the last read's bytes.
  bool SilentBetween(int64_t fromNs, int64_t toNs) const;

  // --- What they are asked from.

  // The line has been silent since then, as far as is known: its last byte
  // had come by then, or its past was unknown until then.
  int64_t QuietSinceNs() const { return std::max(lastByNs_, watchedFromNs_); }
  // Silent for spanNs since QuietSinceNs().
  bool QuietFor(int64_t spanNs) const { return SilentBetween(QuietSinceNs(), QuietSinceNs() + spanNs); }
  // The last byte read had come by then; kLongAgoNs before the first.
  int64_t LastByteByNs() const { return lastByNs_; }
  // Every byte not yet read came after this.
  int64_t SeenEmptyNs() const { return unreadAfterNs_; }
  // Bytes of two stretches never belong to one frame: a new one begins at each
  // opening and wherever the past becomes unknown.
  uint64_t Stretch() const { return stretch_; }
  bool HasGone() const { return gone_; }
  // The look that sees the line quiet a gap after its stretch began, so that
  // a frame may begin: a read's own, where a wait of an event loop tells only
  // that bytes came. kNoLookNs once it is made.
  int64_t ProvingLookNs() const { return unreadAfterNs_ < provingLookNs_ ? provingLookNs_ : kNoLookNs; }
  // The look wanted (WantLookAt) that has not been made yet; kNoLookNs.
  int64_t WantedLookNs() const { return unreadAfterNs_ < wantedLookNs_ ? wantedLookNs_ : kNoLookNs; }
  // When the last read's bytes came, the line had been silent since then (as
  // QuietSinceNs() was before them); kLongAgoNs when it brought none.
  int64_t QuietBeforeLastReadNs() const { return readTook_ ? readQuietSinceNs_ : kLongAgoNs; }
  // The last read as a record.
  ReadTimes LastRead() const;

  // The tick count is the same clock in whole milliseconds, cut to 32 bits:
  // how long a wait begun at nowMs must last to end at or after afterNs past
  // sinceNs, a moment that lies in the past (so the time since it is an
  // unsigned difference, right across the count's wrap). 0 when due.
  static uint32_t MsUntil(int64_t sinceNs, int64_t afterNs, uint32_t nowMs);

 private:
  void NewStretch(int64_t atNs);

  int64_t watchedFromNs_ = kLongAgoNs;
  int64_t unreadAfterNs_ = kLongAgoNs;  // every byte not yet read came after this
  int64_t lastByNs_ = kLongAgoNs;       // the last byte read had come by this
  int64_t provingLookNs_ = kLongAgoNs;
  int64_t wantedLookNs_ = kNoLookNs;
  uint64_t stretch_ = 0;
  bool gone_ = false;
  // CLOCK_BOOTTIME less CLOCK_MONOTONIC as last read (the largest seen; a
  // reading the program was held up in the middle of comes out larger).
  bool clocksRead_ = false;
  int64_t bootAheadNs_ = 0;
  bool errorsCounted_ = false;
  uint64_t errors_ = 0;
  // The last read.
  bool readTook_ = false;
  int64_t readFirstAfterNs_ = kLongAgoNs;
  int64_t readLastByNs_ = kLongAgoNs;
  int64_t readQuietSinceNs_ = kLongAgoNs;  // the line silent since then when its bytes came
};

}  // namespace transponder
