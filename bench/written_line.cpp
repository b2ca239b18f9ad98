#include "bench/written_line.h"

#include <algorithm>
#include <limits>

#include "linekit/burst_writer.h"
#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"

namespace bench {

namespace {
constexpr size_t kFrameBytes = 6;
}  // namespace

void WrittenLine::Take(const linekit::WriteTrace& trace) {
  bytes_.clear();
  frames_.clear();
  std::vector<bool> whole;
  const auto frameIndex = [&](long number) {
    if (frames_.empty() || frames_.back().number != number) {
      frames_.push_back({});
      frames_.back().number = number;
      whole.push_back(true);
    }
    return frames_.size() - 1;
  };
  // The writer reads the clock when a write has returned and only then
  // makes the next: no byte came before the last write was done.
  double lastDoneMs = -std::numeric_limits<double>::infinity();
  for (const linekit::WriteTrace::Write& w : trace.Writes()) {
    switch (w.kind) {
      case linekit::WriteTrace::Kind::Written: {
        const size_t frame = frameIndex(w.frame);
        for (size_t i = 0; i < w.bytes.size(); ++i) {
          // Not before its deadline, nor before the write ahead of it was done.
          const double due = linekit::NsToMs(linekit::CharacterTimeNs(w.dueNs, static_cast<int>(i)));
          bytes_.push_back({w.bytes[i], std::max(due, lastDoneMs), linekit::NsToMs(w.doneNs), frame});
        }
        lastDoneMs = linekit::NsToMs(w.doneNs);
        break;
      }
      case linekit::WriteTrace::Kind::Failed:
        // Some of it may be on the line, or none: the frame is not whole.
        whole[frameIndex(w.frame)] = false;
        lastDoneMs = linekit::NsToMs(w.doneNs);
        break;
      case linekit::WriteTrace::Kind::Discarded:
        // What waited unread was the newest, and no reader saw it.
        for (size_t n = 0; n < w.count && !bytes_.empty(); ++n) {
          whole[bytes_.back().frame] = false;
          bytes_.pop_back();
        }
        break;
    }
  }
  for (Frame& frame : frames_) frame.bytes.clear();
  for (size_t at = 0; at < bytes_.size(); ++at) {
    Frame& frame = frames_[bytes_[at].frame];
    if (frame.bytes.empty()) {
      frame.firstMs = bytes_[at].earliestMs;
      // Kept so far if a quiet of the gap surely lay before it.
      frame.kept = whole[bytes_[at].frame] && (at == 0 || bytes_[at].earliestMs - bytes_[at - 1].latestMs >= kGapMs);
    } else if (LongestQuietBefore(at) >= kGapMs - kKernelSlackMs) {
      frame.kept = false;
    }
    frame.bytes.push_back(bytes_[at].value);
    frame.lastMs = bytes_[at].latestMs;
  }
  // A frame none of whose bytes reached the line kept nothing.
  for (Frame& frame : frames_)
    if (frame.bytes.empty()) frame.kept = false;
}

int WrittenLine::Load(const std::string& path, std::string& error) {
  linekit::WriteTrace trace;
  if (trace.Load(path, error) != 0) return -1;
  Take(trace);
  return 0;
}

int WrittenLine::BrokenFrames() const {
  return static_cast<int>(std::count_if(frames_.begin(), frames_.end(), [](const Frame& f) { return !f.kept; }));
}

double WrittenLine::LongestQuietBefore(size_t at) const {
  if (at == 0) return std::numeric_limits<double>::infinity();
  return bytes_[at].latestMs - bytes_[at - 1].earliestMs;
}

bool WrittenLine::InTime(double firstEarliestMs, double lastLatestMs, double atMs, double maxAgeMs) const {
  return firstEarliestMs <= atMs + kStampSlackMs && lastLatestMs >= atMs - maxAgeMs - kStampSlackMs;
}

WrittenLine::Verdict WrittenLine::Judge(const std::string& card, double atMs, double maxAgeMs) const {
  for (const Frame& frame : frames_)
    if (frame.kept && linekit::IsOneValidFrame(frame.bytes) && linekit::HexText(frame.bytes) == card &&
        InTime(frame.firstMs, frame.lastMs, atMs, maxAgeMs))
      return Verdict::Played;
  // Where the writer broke the premise, any six bytes after a quiet that may
  // have been the gap are a frame a reader is right to take.
  for (size_t at = 0; at + kFrameBytes <= bytes_.size(); ++at) {
    if (LongestQuietBefore(at) < kGapMs - kKernelSlackMs) continue;
    std::vector<uint8_t> six;
    bool atBroken = false;
    for (size_t i = at; i < at + kFrameBytes; ++i) {
      six.push_back(bytes_[i].value);
      atBroken = atBroken || !frames_[bytes_[i].frame].kept;
    }
    if (atBroken && linekit::IsOneValidFrame(six) && linekit::HexText(six) == card &&
        InTime(bytes_[at].earliestMs, bytes_[at + kFrameBytes - 1].latestMs, atMs, maxAgeMs))
      return Verdict::BrokenPremise;
  }
  return Verdict::Wrong;
}

}  // namespace bench
