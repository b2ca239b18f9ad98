#pragma once

#include <cstdint>

namespace transponder {

// Earlier than any time a clock gives, yet safe to subtract from one.
constexpr int64_t kLongAgoNs = INT64_MIN / 4;

// When the bytes of a read came, as far as the reads themselves prove it, on
// CLOCK_MONOTONIC. A byte has come once the line holds it for reading. The
// program can be held up at any moment (stopped, or starved on a busy
// machine), so nothing is guessed from how long a call took: a byte a read
// returns had come by the time that read returned, and a byte it did not
// return came after the read began, if the read found the line empty; a poll
// that ran out its time found the line empty at its end.
struct ReadTimes {
  // The line has been watched since then (it was opened): what came before
  // is unknown, and may have been a frame's first bytes.
  int64_t watchedFromNs = kLongAgoNs;
  int64_t firstAfterNs = kLongAgoNs;  // every byte the read brought came after this
  int64_t lastByNs = kLongAgoNs;      // and had come by this
  int64_t nextAfterNs = kLongAgoNs;   // the bytes still unread come after this
};

}  // namespace transponder
