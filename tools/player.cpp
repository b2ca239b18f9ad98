/*
 * Plays the scenario's phases in a loop on the pseudo-terminal's master, timing everything by
 * absolute points on the monotonic clock. Play hands each phase its planned start and end;
 * PlayPhase sleeps through a silence or starts frames at a fixed interval, and PlayFrame builds
 * the bytes and gives them to the paced line. A false from PlayPhase ends the run, whether a stop
 * was asked for or the frame count was reached. The count runs on across phases, and the start
 * time is the zero of both the packet grid and the reported seconds.
 */
#include "player.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "frame_maker.h"

namespace reader_sim {

namespace {

constexpr int64_t kNsPerMs = 1000000;
// The end of a phase with duration 0, which is left only by a stop or by reaching the frame count.
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

}  // namespace

Player::Player(PtyDevice& device, const PlaySettings& settings)
    : device_(device), line_(device.Master()), settings_(settings) {}

int Player::Play(const Scenario& scenario) {
  const std::vector<Phase>& phases = scenario.Phases();
  if (phases.empty()) return 0;
  beganNs_ = PacedLine::NowNs();
  line_.SetPacket(settings_.packetMs * kNsPerMs, beganNs_);
  int64_t phaseStart = beganNs_;
  for (size_t i = 0;; i = (i + 1) % phases.size()) {
    const Phase& phase = phases[i];
    const int64_t phaseEnd = phase.durationMs == 0 ? kForever : phaseStart + phase.durationMs * kNsPerMs;
    if (!PlayPhase(phase, phaseStart, phaseEnd)) break;
    // The planned end, not the current time, so delays do not add up: phases of 500 and 300 ms
    // start at 0, 500 and 800 ms.
    phaseStart = phaseEnd;
  }
  if (settings_.count > 0 && framesPlayed_ >= settings_.count) LetReaderCatchUp();
  return 0;
}

bool Player::PlayPhase(const Phase& phase, int64_t phaseStartNs, int64_t phaseEndNs) {
  if (phase.mode == PlayMode::Silence) {
    Report("silence", phase, phaseStartNs);
    return PacedLine::SleepUntil(phaseEndNs);
  }
  const int64_t interval = settings_.intervalMs * kNsPerMs;
  int64_t frameStart = phaseStartNs;
  while (frameStart < phaseEndNs) {
    if (!PacedLine::SleepUntil(frameStart)) return false;
    const int64_t frameEnd = PlayFrame(phase, frameStart);
    ++framesPlayed_;
    // Dropped frames count too, so a run with a count ends even when nobody reads the line.
    if (settings_.count > 0 && framesPlayed_ >= settings_.count) return false;
    frameStart += interval;
    // A frame longer than the interval is followed at once; after a long
    // stall (machine suspended) the grid restarts instead of catching up.
    const int64_t now = PacedLine::NowNs();
    // With a 10 ms interval, a frame of 12 characters takes 13.75 ms, so the next starts at 13.75
    // ms instead of 10.
    if (frameStart < frameEnd) frameStart = frameEnd;
    if (frameStart + interval < now) frameStart = now;
  }
  return PacedLine::SleepUntil(phaseEndNs);
}

int64_t Player::PlayFrame(const Phase& phase, int64_t startNs) {
  // Done before writing, so a reader that comes late is not fed old frames first. An unknown
  // backlog (-1) discards nothing.
  if (device_.PendingInput() > kStaleBacklogBytes) device_.DiscardPendingInput();

  const std::vector<uint8_t> bytes = FrameMaker::BytesFor(phase.mode, phase.data);
  const int total = static_cast<int>(bytes.size());
  const int firstPart = phase.mode == PlayMode::Split ? settings_.splitAt : total;
  int64_t end = startNs;
  PacedLine::Result result = line_.WriteBurst(bytes.data(), firstPart, startNs, end);
  if (result == PacedLine::Result::Sent && firstPart < total) {
    // The pause counts from the end of the first part on the line: 4 characters and a 20 ms pause
    // put the second part about 24.58 ms after startNs.
    const int64_t secondStart = end + settings_.splitPauseMs * kNsPerMs;
    result = line_.WriteBurst(bytes.data() + firstPart, total - firstPart, secondStart, end);
  }

  if (result == PacedLine::Result::Dropped) {
    // dropping_ keeps this to one message for a run of dropped frames, however long.
    if (!dropping_)
      std::fprintf(stderr, "norq-reader-sim: line takes no more (%s); dropping frames until it does\n",
                   std::strerror(line_.LastErrno()));
    dropping_ = true;
  } else {
    if (dropping_) std::fprintf(stderr, "norq-reader-sim: line takes frames again\n");
    dropping_ = false;
    Report(Scenario::ModeName(phase.mode), phase, startNs);
  }
  return end;
}

// Waits 100 ms, then looks every 10 ms for up to a second more; a stop, an empty queue or an
// unknown backlog (-1) ends the wait sooner.
void Player::LetReaderCatchUp() {
  // The last bytes reach the slave side a moment after they are written,
  // and closing the master loses whatever is still on its way.
  if (!PacedLine::SleepUntil(PacedLine::NowNs() + 100 * kNsPerMs)) return;
  const int64_t giveUp = PacedLine::NowNs() + 1000 * kNsPerMs;
  while (device_.PendingInput() > 0 && PacedLine::NowNs() < giveUp)
    if (!PacedLine::SleepUntil(PacedLine::NowNs() + 10 * kNsPerMs)) return;
}

void Player::Report(const char* what, const Phase& phase, int64_t atNs) const {
  if (!settings_.verbose) return;
  const double seconds = static_cast<double>(atNs - beganNs_) / 1e9;
  std::fprintf(stderr, "%9.3f s  %-8s", seconds, what);
  if (phase.mode == PlayMode::Silence) {
    if (phase.durationMs > 0) std::fprintf(stderr, " %d ms", phase.durationMs);
  } else {
    for (uint8_t b : FrameMaker::BytesFor(phase.mode, phase.data)) std::fprintf(stderr, " %02X", b);
  }
  std::fputc('\n', stderr);
}

}  // namespace reader_sim
