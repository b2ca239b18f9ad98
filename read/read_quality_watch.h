#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "transponder/line_counts.h"

namespace shell {

// Tells the journal when a reader reads badly: a card at the edge of the
// field, or an antenna that fails, gives ever more damaged frames before no
// card reads at all. A line when fewer than half the frames of the last
// minute (at least kFewestFrames of them) passed the check, and one when
// half or more do again; never two within a minute. Fed with the line's
// totals on a clock the caller gives, whenever it likes (norq-read: every
// tick); a look costs no wake-up of its own.
class ReadQualityWatch {
 public:
  static constexpr uint32_t kMinuteMs = 60000;
  static constexpr uint64_t kFewestFrames = 20;
  static constexpr uint64_t kLowestGoodPercent = 50;

  // totals: since the start; nowMs: a tick count (wraps at 2^32). The words
  // to say after the reader's name ("65 % of frames damaged in the last
  // minute: ..."), or empty.
  std::string Look(uint32_t nowMs, const transponder::LineCounts& totals);

 private:
  struct Moment {
    uint32_t atMs = 0;
    uint64_t good = 0;
    uint64_t damaged = 0;
  };

  // The totals about once a second, the oldest the first of the last minute.
  std::deque<Moment> moments_;
  bool readingBadly_ = false;
  bool said_ = false;
  uint32_t saidAtMs_ = 0;
};

}  // namespace shell
