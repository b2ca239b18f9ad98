#pragma once

#include <string>
#include <vector>

#include "bench/row_figures.h"

namespace bench {

// One card held on a reader that repeats its frame: for each repeat period
// the benchmark knows, whole and in 16 ms USB packets; readers about once a
// second on an exact clock and on one that wanders by a tenth; a card that
// leaves for a real absence and comes back; one frame in five damaged.
struct HeldCardRow {
  std::string pattern;
  int periodMs = 0;
  int jitterMs = 0;          // norq-reader-sim --jitter
  std::string script;        // norq-reader-sim --script; empty: the card alone
  int heldMs = 0;            // how long the simulator plays
  int stays = 1;             // stays of the card in that time: a line each
  bool polledHere = false;   // the cycle's columns measured in this process
  int polls = 0;             // that began from the card's first frame to its last but one
  int shown = 0;             // of those, polls that showed the card
  int other = 0;             // polls that showed other data as good data, any time
  int pollPhases = 1;        // norq-read --all runs, started that many phases of a tick apart
  bool allMeasured = false;  // norq-read --all's share (a stay alone)
  int allPolls = 0;          // its lines from the first that showed the card to the last
  int allShown = 0;          // of those, lines with the card
  int lines = -1;            // norq-read's lines for the card; -1: not measured
  std::string problem;

  double ShownPct() const { return polls > 0 ? 100.0 * shown / polls : 0; }
  double AllShownPct() const { return allPolls > 0 ? 100.0 * allShown / allPolls : 0; }
  // The card in at least kHeldShownMinPct of the polls measured, never
  // other data, and norq-read's lines one a stay.
  bool Met() const;
};

using HeldCardFigures = RowFigures<HeldCardRow>;

constexpr double kHeldShownMinPct = 95.0;

// The cycle's columns: the real cycle on a real link, listened to between
// its 200 ms ticks, against norq-reader-sim, two phases a row. norq-read's:
// the program at readPath against the same simulator, once for its lines and
// once with --all for the share of its polls. Every run side by side.
HeldCardFigures MeasureHeldCard(const std::string& simulatorPath, const std::string& readPath);

std::string HeldCardTableText(const HeldCardFigures& figures);

}  // namespace bench
