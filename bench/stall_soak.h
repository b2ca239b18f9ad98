#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Cards that are rotations of each other (11 22 33 44 55 and its shifts by
// three, two and one byte) take turns on a reader repeating every 120 ms, in
// whole frames and split 3 + 3 (8 ms between) turn by turn. Any rotation of a valid frame is valid, so the tail of one
// frame and the head of the next taken for a frame is a wrong card that passes the check. A card shown is right when it
// is the card of the turn under way or of the one just over.
class RotationTurns {
 public:
  static constexpr int kTurnMs = 1500;

  // norq-reader-sim's arguments for the turns (with --verbose, which tells
  // the frames played at the end).
  static std::vector<std::string> SimulatorArgs();
  // Whether card, shown at atMs on the real-time clock, was played in the
  // turn under way or the one before, by a simulator started at some moment
  // from beganMs to startedMs (all in ms since the epoch).
  static bool Played(const std::string& card, double atMs, double beganMs, double startedMs);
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
  int wrong = 0;       // of those, cards that were not played then
  std::string firstWrong;
  bool measured = false;
};

struct StallFigures {
  std::vector<StallRow> rows;
  std::vector<std::string> errors;
};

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
bool StallRowsMet(const StallFigures& figures);

}  // namespace bench
