#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "transponder/frame_cutter.h"
#include "transponder/line_timeline.h"

namespace transponder {

// Which card lies on the reader, as far as the line proves it: a stay begins
// with a frame the framing proved (FrameCutter), and ends only on proof that
// the card has gone: the line silent, no byte at all, for the reader's
// period, its jitter allowance and a slack (LineTimeline::QuietFor), or a
// proven frame of another card, or the device gone. A poll that could not
// judge (bytes dropped after a stall, a stream that never falls quiet, a
// reader repeating faster than the gap, damaged frames alone) neither ends a
// stay nor begins one: there were bytes, so the line was not silent.
//
// The reader's period is the line's: the time between two proven frames of
// the same card, kept from stay to stay while the device stays open and
// forgotten when it goes. Learned again when it changes: a slower reader's
// first frames end a stay on the silence a shorter period allows, and the
// time from the last frame to the next then stands alone as the period,
// until the next time shows whether the reader has become slower or the card
// was only away for a while (a much shorter time: the periods from before
// come back).
class CardPresence {
 public:
  // A stay whose reader's period is not known yet (its first frame) ends
  // after as long a silence as the poll waits after a first frame: the
  // longest period it waits for, 1.2 s, a tenth more and 150 ms.
  static constexpr uint32_t kUnknownPeriodSilenceMs = 1200 + 120 + 150;
  // Beyond the period and its jitter allowance: the program's own timing.
  static constexpr uint32_t kSlackMs = 100;
  // The times taken as the period: two proven frames are at least a frame
  // (7 ms) and the gap (35 ms) apart, so anything shorter came from a stall
  // that made a read late; anything longer than the slowest reader's 3 s and
  // a tenth is a card taken away and brought back.
  static constexpr uint32_t kShortestPeriodMs = 41;
  static constexpr uint32_t kLongestPeriodMs = 3300;
  // How many of the last times between frames count.
  static constexpr size_t kPeriodsKept = 8;

  enum class Ending {
    kSilence,      // the line silent long enough
    kAnotherCard,  // a proven frame of another card
    kLineGone,     // the device has gone
  };

  // Who hears of a stay's beginning and end (norq-read's lines, the broker's
  // presence, a count of stays).
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void CardCame(const std::string& data) = 0;
    virtual void CardLeft(const std::string& data, Ending why) = 0;
  };

  explicit CardPresence(Listener& listener) : listener_(listener) {}

  // A six-byte burst the framing judged (FrameCutter::JustJudgedFrame):
  // only a valid frame begins or continues a stay, or ends another's.
  void Judged(const Burst& frame);
  // After each read of the line: a stay ends once the line has been silent
  // for SilenceMs().
  void Look(const LineTimeline& timeline);
  // A read failed: if the device has gone, the card has gone with it, and
  // the period with the device.
  void Lost(const LineTimeline& timeline);
  // When a look at the line would prove the card gone (LineTimeline::WantLookAt);
  // kNoLookNs without a stay.
  int64_t LookWantedNs(const LineTimeline& timeline) const;

  // The card of the stay under way, as its display text; empty without one.
  const std::string& Card() const { return card_; }
  // The stays begun since the start.
  uint64_t Stays() const { return stays_; }
  // The reader's period as learned (the shortest of the times kept); 0 while unknown.
  uint32_t PeriodMs() const;
  // How long the line must be silent to end a stay: the period and a quarter
  // of it (a clock that wanders by a tenth either way makes one interval up
  // to 22 % longer than the one before), or the longest time kept between
  // frames if that is longer (the period learned too short from a read that
  // a stall made late), and kSlackMs; kUnknownPeriodSilenceMs while the
  // period is unknown, and at least that while one time alone is known.
  uint32_t SilenceMs() const;

 private:
  void Learn(uint32_t periodMs);

  Listener& listener_;
  std::string card_;
  bool hasLast_ = false;  // the last valid frame, for the time to the next
  std::string lastData_;
  int64_t lastNs_ = kLongAgoNs;
  bool leftSinceLast_ = false;  // a stay ended on silence after the last frame
  std::deque<uint32_t> periods_;
  bool alone_ = false;           // periods_ holds the time across such a silence alone
  std::deque<uint32_t> before_;  // and these were the periods before it
  uint64_t stays_ = 0;
};

}  // namespace transponder
