#pragma once

#include <cstdint>

namespace transponder {

// Milliseconds on the monotonic clock, cut to 32 bits: it wraps after
// about 49.7 days, so only differences taken as uint32_t are meaningful.
uint32_t TickCount();

}  // namespace transponder
