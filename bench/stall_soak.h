#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/row_figures.h"

namespace bench {

// Cards that are rotations of each other (11 22 33 44 55 and its shifts by
// three, two and one byte) take turns on a reader repeating every 120 ms, in
// whole frames and split 3 + 3 (8 ms between) turn by turn. Any rotation of
// a valid frame is valid, so the tail of one frame and the head of the next
// taken for a frame is a wrong card that passes the check. A card shown is
// judged against what the simulator says it wrote, and when (its --trace).
class RotationTurns {
 public:
  static constexpr int kTurnMs = 1500;
  // A card shown is right when a frame that carried it ended at most this
  // long before: the turn under way or the one just over, as a program held
  // up, or a window read through AT-SPI while starved, may show it late.
  static constexpr double kMaxAgeMs = 2.0 * kTurnMs;

  // norq-reader-sim's arguments for the turns, with --verbose, which tells
  // the frames played at the end, and --trace tracePath.
  static std::vector<std::string> SimulatorArgs(const std::string& tracePath);
  // The frames a simulator with --verbose said it played, from its standard
  // error after it ended; -1 when it did not say.
  static int64_t FramesPlayed(const std::string& simulatorStderr);
};

struct StallRow {
  std::string what;
  int64_t frames = 0;  // as the simulators reported them
  int stalls = 0;      // stops (SIGSTOP, then SIGCONT)
  int judged = 0;      // norq-read: its polls (--all lines); the window: reads of its data field
  int cards = 0;       // norq-read: polls that printed a card; the window: new texts of its data field
  int wrong = 0;       // of those, cards that no frame the writer kept whole and apart carried
  std::string firstWrong;
  // Where the simulators themselves broke the premise (held up inside a
  // frame, or late to one): their frames, and the cards shown that only
  // such a place on the line explains. Never counted as wrong, never
  // hiding a wrong card: a card counts here only when it is six bytes the
  // line carried after what may have been a quiet of the gap.
  int brokenFrames = 0;
  int64_t tracedFrames = 0;
  int brokenCards = 0;
  std::string firstBrokenCard;
  bool measured = false;

  // Measured, cards shown, and none of them wrong.
  bool Met() const { return measured && wrong == 0 && cards > 0; }
};

using StallFigures = RowFigures<StallRow>;

struct StallSettings {
  std::string simulator, read, demo, python, windowScript;
  double stoppedSeconds = 60;  // each program stopped at random, side by side
  double starvedSeconds = 60;  // the machine saturated, the programs at nice 15
  int readers = 6;             // norq-read, each on a simulator of its own
  int workersPerCore = 5;      // stress-ng --cpu
  int nice = 15;
};

// norq-read (--all: a line a poll) stopped and continued for 20 to 400 ms,
// every other time at a random moment and in between inside a frame or just
// after it, beside the window (norq-demo under Xvfb,
// its data field read through AT-SPI every 15 ms) stopped the same way; then
// both starved instead: stress-ng workers on every core, the programs at a
// low priority.
StallFigures MeasureStalls(const StallSettings& settings);

std::string StallTableText(const StallFigures& figures);

}  // namespace bench
