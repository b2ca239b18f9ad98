#pragma once

#include <cstdint>
#include <vector>

#include "sim/scenario.h"

namespace reader_sim {

// The bytes one frame of a mode puts on the line.
// valid and split: data and its XOR; damaged: data and a wrong check byte;
// short: the data alone (5 bytes); long: a valid frame and one byte more
// (7 bytes); silence: nothing.
std::vector<uint8_t> FrameBytesFor(PlayMode mode, const FrameData& data);

}  // namespace reader_sim
