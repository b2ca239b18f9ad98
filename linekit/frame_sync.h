#pragma once

#include <string>
#include <vector>

namespace linekit {

// How a reader's frames reach the program: whole, in two pieces with the
// line quiet between, or in a USB adapter's packets.
struct ReaderPattern {
  std::string name;
  int splitAt = 0;  // bytes before the pause; 0: the frame in one piece
  int pauseMs = 0;
  int packetMs = 0;  // 0: no packets
};

// The patterns a frame-synchronising cycle must follow: whole frames, splits
// 1 + 5, 3 + 3 and 5 + 1 with pauses of 5, 16 and 25 ms, and 16 ms packets.
std::vector<ReaderPattern> StandardPatterns();

struct SyncRun {
  ReaderPattern pattern;
  int intervalMs = 300;
  int frames = 3;
  int phaseMs = 0;   // where the first frame falls against the ticks
  int jitterMs = 0;  // the reader's clock wanders (norq-reader-sim --jitter)
};

// One poll of a run: when it began, from the first frame's planned start,
// and its letter in the story.
struct SyncPoll {
  double startMs;
  char outcome;
};

struct SyncResult {
  SyncRun run;
  int sent = 0;  // as the simulator reported them
  int shownRight = 0;
  int shownOther = 0;  // "Daten OK" with data that was not sent
  int damaged = 0;
  int noTransponder = 0;
  int noTransponderWithBytes = 0;  // of those, cycles that had bytes to judge
  std::vector<std::string> brokenRules;
  std::string error;
  std::string story;  // one letter per cycle: O right, X other data, F damaged, - none with bytes, . silent
  std::vector<SyncPoll> polls;

  std::string Name() const;
};

// Polls of a held card that showed it, in %, among those that began from
// fromMs after the first frame to the last frame but one; -1 for none.
double HeldSharePct(const SyncResult& result, double fromMs = 1000);

// Plays each run with the simulator at simulatorPath and polls it with the
// real cycle on a 200 ms tick, all runs side by side.
std::vector<SyncResult> RunSideBySide(const std::string& simulatorPath, const std::vector<SyncRun>& runs);

}  // namespace linekit
