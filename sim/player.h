#pragma once

#include <cstdint>
#include <random>

#include "linekit/burst_writer.h"
#include "linekit/pty_pair.h"
#include "linekit/write_trace.h"
#include "sim/scenario.h"

namespace reader_sim {

struct PlaySettings {
  int intervalMs = 300;   // from one frame's start to the next
  int jitterMs = 0;       // each interval up to this much longer or shorter, at random
  uint32_t seed = 0;      // for the jitter; 0: a fresh one each run
  int splitPauseMs = 20;  // line quiet between the halves of a split frame
  int splitAt = 3;        // bytes before that pause
  int packetMs = 0;       // hand bytes over only at multiples of this; 0: as they come
  long count = 0;         // frames to play before stopping; 0: no end
  bool verbose = false;   // one line per frame on stderr
  bool trace = false;     // every write kept, with its deadline and when it went out
};

// Plays a scenario on the line until a stop is asked for or, with a count,
// until that many frames are out.
class Player {
 public:
  // More than this waiting unread means nobody reads the line; a real port
  // nobody has open loses what arrives, so the backlog is thrown away.
  static constexpr int kStaleBacklogBytes = 200;

  Player(linekit::PtyPair& device, const PlaySettings& settings);

  // Returns 0 when stopped or done.
  int Play(const Scenario& scenario);

  long FramesPlayed() const { return framesPlayed_; }
  // Every write to the line so far, with settings.trace.
  const linekit::WriteTrace& Trace() const { return trace_; }

 private:
  // Plays one frame beginning at startNs; returns where it ends on the line.
  int64_t PlayFrame(const Phase& phase, int64_t startNs);
  // Plays frames for the phase; false once a stop or the count ends playing.
  bool PlayPhase(const Phase& phase, int64_t phaseStartNs, int64_t phaseEndNs);
  // Writes one part of a frame as BurstWriter::Write does; traced, byte by
  // byte (or packet by packet), so that each byte's time is known.
  int WritePart(const uint8_t* bytes, int count, int64_t startNs, int64_t* endNs);
  // Gives a reader up to a second to take the last frames before the line goes.
  void LetReaderCatchUp();
  void Report(const char* what, const Phase& phase, int64_t atNs) const;

  linekit::PtyPair& device_;
  linekit::BurstWriter line_;
  PlaySettings settings_;
  long framesPlayed_ = 0;
  bool dropping_ = false;
  int64_t beganNs_ = 0;
  std::mt19937 jitter_;
  linekit::WriteTrace trace_;
};

}  // namespace reader_sim
