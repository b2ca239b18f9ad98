#pragma once

#include <string>
#include <vector>

namespace bench {

// One card held on a reader that repeats its frame, for each repeat period
// the benchmark knows, whole and in 16 ms USB packets.
struct HeldCardRow {
  std::string pattern;
  int periodMs = 0;
  int polls = 0;   // that began from the card's first frame to its last but one
  int shown = 0;   // of those, polls that showed the card
  int other = 0;   // polls that showed other data as good data, any time
  int lines = -1;  // norq-read's lines for the card held 10 s; -1: not measured
  std::string problem;

  double ShownPct() const { return polls > 0 ? 100.0 * shown / polls : 0; }
};

struct HeldCardFigures {
  std::vector<HeldCardRow> rows;
  std::vector<std::string> errors;
};

constexpr double kHeldShownMinPct = 95.0;

// The polls: the real cycle on a real link, listened to between its 200 ms
// ticks, against norq-reader-sim with a clock that wanders (--jitter 3), two
// phases a row, all side by side. The lines: norq-read at readPath against
// the same simulator for 10 s, every row side by side.
HeldCardFigures MeasureHeldCard(const std::string& simulatorPath, const std::string& readPath);

std::string HeldCardTableText(const HeldCardFigures& figures);
// Every row shows the card in at least kHeldShownMinPct of its polls, never
// other data, and norq-read wrote one line.
bool HeldCardRowsMet(const HeldCardFigures& figures);

}  // namespace bench
