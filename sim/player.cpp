#include "sim/player.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "linekit/line_clock.h"
#include "sim/frame_maker.h"
#include "sim/stop_signal.h"

namespace reader_sim {

namespace {

using linekit::kNsPerMs;
using linekit::MonotonicNs;

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// Sleeps until deadlineNs; false as soon as a stop has been asked for.
bool SleepUntil(int64_t deadlineNs) { return linekit::SleepUntilNs(deadlineNs, StopRequested) == 0; }

}  // namespace

Player::Player(linekit::PtyPair& device, const PlaySettings& settings)
    : device_(device),
      line_(device.Master()),
      settings_(settings),
      jitter_(settings.seed != 0 ? settings.seed : std::random_device{}()) {}

int Player::Play(const Scenario& scenario) {
  const std::vector<Phase>& phases = scenario.Phases();
  if (phases.empty()) return 0;
  beganNs_ = MonotonicNs();
  line_.SetPacket(settings_.packetMs * kNsPerMs, beganNs_);
  int64_t phaseStart = beganNs_;
  for (size_t i = 0;; i = (i + 1) % phases.size()) {
    const Phase& phase = phases[i];
    const int64_t phaseEnd = phase.durationMs == 0 ? kForever : phaseStart + phase.durationMs * kNsPerMs;
    if (!PlayPhase(phase, phaseStart, phaseEnd)) break;
    phaseStart = phaseEnd;
  }
  if (settings_.count > 0 && framesPlayed_ >= settings_.count) LetReaderCatchUp();
  return 0;
}

bool Player::PlayPhase(const Phase& phase, int64_t phaseStartNs, int64_t phaseEndNs) {
  if (phase.mode == PlayMode::Silence) {
    Report("silence", phase, phaseStartNs);
    return SleepUntil(phaseEndNs);
  }
  const int64_t interval = settings_.intervalMs * kNsPerMs;
  int64_t frameStart = phaseStartNs;
  while (frameStart < phaseEndNs) {
    if (!SleepUntil(frameStart)) return false;
    const int64_t frameEnd = PlayFrame(phase, frameStart);
    ++framesPlayed_;
    if (settings_.count > 0 && framesPlayed_ >= settings_.count) return false;
    // A reader's own clock: each interval a little off, so that over a
    // while the frames wander against any other clock.
    const int64_t off = settings_.jitterMs > 0
                            ? std::uniform_int_distribution<int64_t>(-settings_.jitterMs * kNsPerMs,
                                                                     settings_.jitterMs * kNsPerMs)(jitter_)
                            : 0;
    frameStart += interval + off;
    // A frame longer than the interval is followed at once; after a long
    // stall (machine suspended) the grid restarts instead of catching up.
    const int64_t now = MonotonicNs();
    if (frameStart < frameEnd) frameStart = frameEnd;
    if (frameStart + interval < now) frameStart = now;
  }
  return SleepUntil(phaseEndNs);
}

int64_t Player::PlayFrame(const Phase& phase, int64_t startNs) {
  const int pending = device_.PendingInput();
  if (pending > kStaleBacklogBytes) {
    device_.DiscardPendingInput();
    if (settings_.trace) trace_.Discarded(static_cast<size_t>(pending), MonotonicNs());
  }

  const std::vector<uint8_t> bytes = FrameBytesFor(phase.mode, phase.data);
  const int total = static_cast<int>(bytes.size());
  const int firstPart = phase.mode == PlayMode::Split ? settings_.splitAt : total;
  int64_t end = startNs;
  // A frame is short enough to finish even when a stop arrives meanwhile.
  int result = WritePart(bytes.data(), firstPart, startNs, &end);
  if (result == 0 && firstPart < total) {
    const int64_t secondStart = end + settings_.splitPauseMs * kNsPerMs;
    result = WritePart(bytes.data() + firstPart, total - firstPart, secondStart, &end);
  }

  if (result != 0) {
    if (!dropping_)
      std::fprintf(stderr, "norq-reader-sim: line takes no more (%s); dropping frames until it does\n",
                   line_.LastError().c_str());
    dropping_ = true;
  } else {
    if (dropping_) std::fprintf(stderr, "norq-reader-sim: line takes frames again\n");
    dropping_ = false;
    Report(Scenario::ModeName(phase.mode), phase, startNs);
  }
  return end;
}

int Player::WritePart(const uint8_t* bytes, int count, int64_t startNs, int64_t* endNs) {
  if (!settings_.trace) return line_.Write(bytes, count, startNs, endNs);
  *endNs = linekit::CharacterTimeNs(startNs, count);
  // Packets go out whole as they would untraced; single bytes one write each,
  // each on its own deadline, which is what BurstWriter::Write does too.
  const int step = settings_.packetMs > 0 ? count : 1;
  for (int i = 0; i < count; i += step) {
    const int64_t due = linekit::CharacterTimeNs(startNs, i);
    int64_t end = 0;
    if (line_.Write(bytes + i, step, due, &end) != 0) {
      trace_.Failed(framesPlayed_, bytes + i, step, due, MonotonicNs());
      return -1;
    }
    trace_.Wrote(framesPlayed_, bytes + i, step, due, line_.LastWriteNs());
  }
  return 0;
}

void Player::LetReaderCatchUp() {
  // The last bytes reach the slave side a moment after they are written,
  // and closing the master loses whatever is still on its way.
  if (!SleepUntil(MonotonicNs() + 100 * kNsPerMs)) return;
  const int64_t giveUp = MonotonicNs() + 1000 * kNsPerMs;
  while (device_.PendingInput() > 0 && MonotonicNs() < giveUp)
    if (!SleepUntil(MonotonicNs() + 10 * kNsPerMs)) return;
}

void Player::Report(const char* what, const Phase& phase, int64_t atNs) const {
  if (!settings_.verbose) return;
  const double seconds = static_cast<double>(atNs - beganNs_) / 1e9;
  std::fprintf(stderr, "%9.3f s  %-8s", seconds, what);
  if (phase.mode == PlayMode::Silence) {
    if (phase.durationMs > 0) std::fprintf(stderr, " %d ms", phase.durationMs);
  } else {
    for (uint8_t b : FrameBytesFor(phase.mode, phase.data)) std::fprintf(stderr, " %02X", b);
  }
  std::fputc('\n', stderr);
}

}  // namespace reader_sim
