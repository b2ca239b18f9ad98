#pragma once

#include <cstdint>

namespace transponder {

// What the reader's line has brought since the cycle began, as the framing
// judged each burst (FrameCutter) and the card's presence each stay
// (CardPresence): totals that only grow, so that whoever wants a period's
// figures takes the difference of two.
struct LineCounts {
  uint64_t framesGood = 0;     // six bytes whose check byte is right
  uint64_t framesDamaged = 0;  // six bytes whose check byte is wrong
  // Bursts in which no frame could be proven: fewer or more than six bytes
  // between two quiets, or bytes dropped for want of a quiet before them.
  uint64_t burstsUnframed = 0;
  uint64_t stays = 0;  // cards that came onto the reader
};

}  // namespace transponder
