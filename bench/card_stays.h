#pragma once

#include <string>
#include <vector>

#include "bench/row_figures.h"
#include "bench/samples.h"

namespace bench {

// A card laid on a reader for a while and taken away again, three stays
// over, behind readers repeating its frame every 20 ms to 3 s with a clock
// that wanders by a tenth: the lines norq-read --left writes for each stay,
// and how long after the card's last frame it says the card has left, on
// its line and, with --mqtt to a broker of the bench's own, by clearing
// BASE/present; the same stays with norq-read stopped at random meanwhile.
struct StayRow {
  std::string pattern;
  int periodMs = 0;
  int jitterMs = 0;
  bool pieces = false;   // each frame in two, the line quiet between
  bool stopped = false;  // norq-read stopped and continued at random meanwhile
  int stayMs = 0;        // the card on the reader
  int awayMs = 0;        // and off it, before each stay and after the last
  int stops = 0;
  int stays = 0;               // as the simulator's trace tells them
  int firstJudged = 0;         // the first stay the targets hold for, from 0
  std::vector<int> cardLines;  // each stay's lines for the card
  std::vector<int> leftLines;  // each stay's `left` lines, false ones too
  int falseLefts = 0;          // `left` lines before the stay's last frame, in stays judged
  int otherLines = 0;          // lines for other data, or before the first stay
  Samples leftMs;              // from a stay's last frame to its `left` line, in stays judged
  bool presentMeasured = false;
  Samples presentMs;  // and to BASE/present cleared
  std::string problem;

  // A reader faster than this runs its frames together below the framing
  // gap: no frame after the first of a stay can be proven.
  static constexpr int kGapReaderMs = 45;
  // The card said to have left within this of its last frame, once the
  // reader's period is known.
  double RemovalLimitMs() const { return periodMs * 1.25 + 150; }
  bool FasterThanTheGap() const { return periodMs < kGapReaderMs; }
  // The reader leaves a quiet of the gap between its frames however its
  // clock wanders (pieces at 45 ms do not): a frame after the first tells
  // its period.
  bool LeavesTheGap() const;
  int JudgedStays() const { return stays - firstJudged; }
  bool Met() const;
};

using StayFigures = RowFigures<StayRow>;

// Every row side by side: norq-read (the program at readPath) on a
// norq-reader-sim (simulatorPath) of its own.
StayFigures MeasureStays(const std::string& simulatorPath, const std::string& readPath);

std::string StaysTableText(const StayFigures& figures);

}  // namespace bench
