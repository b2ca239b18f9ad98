#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "linekit/write_trace.h"

namespace bench {

// A reader line as its writer says it wrote it (norq-reader-sim --trace):
// each byte with the earliest and the latest moment it can have entered the
// line, and each frame the writer meant, with whether it kept the premise a
// reader's framing rests on: the frame whole, no quiet of the gap inside it,
// and a quiet of the gap before it. A writer held up inside a split frame
// that then catches up breaks it: the frame's tail and the next one's head
// come after a quiet, and a reader is right to take them for a frame.
class WrittenLine {
 public:
  // The quiet the programs promise to tell frames apart by, written out: the
  // judge must not move with the code's constants.
  static constexpr double kGapMs = 35;
  // The writer's clock is not the reader's: the kernel hands a byte over a
  // little after it was written, later on a busy machine. A quiet within this
  // of the gap may have looked like either to the reader.
  static constexpr double kKernelSlackMs = 15;
  // A card's time stamp is cut to the millisecond, and the two clocks are
  // compared through an offset read once.
  static constexpr double kStampSlackMs = 2;

  struct Frame {
    long number = -1;
    std::vector<uint8_t> bytes;  // as far as they reached the line
    double firstMs = 0;          // the earliest its first byte can have come (CLOCK_MONOTONIC)
    double lastMs = 0;           // the latest its last byte can have come
    bool kept = false;
  };

  enum class Verdict {
    Played,         // a frame that kept the premise carried it
    BrokenPremise,  // only bytes around a frame that broke it can be read as it
    Wrong,          // nothing on the line was it
  };

  // Replaces what it holds with the writes of trace.
  void Take(const linekit::WriteTrace& trace);
  // Take() on a trace file; 0, or -1 with why in error.
  int Load(const std::string& path, std::string& error);

  const std::vector<Frame>& Frames() const { return frames_; }
  int BrokenFrames() const;

  // The card shown at atMs (CLOCK_MONOTONIC) as its five data bytes, "11 22
  // 33 44 55": Played when a frame that kept the premise carried it and
  // ended at most maxAgeMs before; BrokenPremise when it is six bytes on the
  // line in that time that began after what may have been a quiet of the
  // gap, at a frame that broke the premise; else Wrong.
  Verdict Judge(const std::string& card, double atMs, double maxAgeMs) const;

 private:
  struct Byte {
    uint8_t value;
    double earliestMs;
    double latestMs;
    size_t frame;  // its index in frames_
  };
  // The longest the line can have been quiet before bytes_[at].
  double LongestQuietBefore(size_t at) const;
  bool InTime(double lastEarliestMs, double lastLatestMs, double atMs, double maxAgeMs) const;

  std::vector<Byte> bytes_;
  std::vector<Frame> frames_;
};

}  // namespace bench
