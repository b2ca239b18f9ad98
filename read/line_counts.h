#pragma once

#include <cstdint>

namespace shell {

// What the reader's line has brought since the program started, as the
// framing judged it: totals that only grow, so that whoever wants a period's
// figures takes the difference of two.
struct LineCounts {
  uint64_t framesGood = 0;      // six bytes whose check byte is right
  uint64_t framesDamaged = 0;   // six bytes whose check byte is wrong
  uint64_t burstsUnframed = 0;  // bytes in which no frame could be proven
  uint64_t stays = 0;           // cards that came onto the reader
};

}  // namespace shell
