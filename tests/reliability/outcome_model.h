#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cycle_recorder.h"

// What the rules say one cycle must show for the bytes it received: a
// status, and the data text when (and only when) it was one valid frame.
struct ExpectedOutcome {
  std::string status;
  std::string data;  // empty: the data field is left alone
};

ExpectedOutcome OutcomeFor(const std::vector<uint8_t>& received);

// "12 34 56 78 9A" for the first five bytes.
std::string HexText(const std::vector<uint8_t>& bytes);

// True when the bytes are exactly one frame with a matching check byte.
bool IsOneValidFrame(const std::vector<uint8_t>& bytes);

// Adds a test failure, prefixed with context, for every way the record
// departs from the rules: its reads and its outcome.
void ExpectFollowsTheRules(const CycleRecord& record, const std::string& context);
