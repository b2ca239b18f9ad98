#include "paced_line.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "stop_signal.h"

namespace reader_sim {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// Long sleeps are cut into slices, so a stop that lands just before a
// sleep begins is still seen promptly.
constexpr int64_t kLongestSliceNs = 50000000;

}  // namespace

int64_t PacedLine::NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

int64_t PacedLine::CharacterTimeNs(int64_t startNs, int index) {
  // Exact in nanoseconds: one character is 1145833.3 ns, and rounding it once
  // would drift by a microsecond every three characters.
  return startNs + static_cast<int64_t>(index) * kBitsPerCharacter * kNsPerSecond / kBaudRate;
}

bool PacedLine::SleepUntil(int64_t deadlineNs, bool stopEarly) {
  for (;;) {
    if (stopEarly && StopSignal::Requested()) return false;
    const int64_t now = NowNs();
    if (now >= deadlineNs) return true;
    const int64_t until = deadlineNs - now > kLongestSliceNs ? now + kLongestSliceNs : deadlineNs;
    const timespec wake{static_cast<time_t>(until / kNsPerSecond), static_cast<long>(until % kNsPerSecond)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
  }
}

int64_t PacedLine::HandOverNs(int64_t lineNs) const {
  if (packetNs_ <= 0) return lineNs;
  const int64_t periods = (lineNs - epochNs_ + packetNs_ - 1) / packetNs_;
  return epochNs_ + periods * packetNs_;
}

bool PacedLine::WriteAll(const uint8_t* bytes, int count) {
  int done = 0;
  while (done < count) {
    const ssize_t n = write(master_, bytes + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastErrno_ = n < 0 ? errno : EAGAIN;
      return false;
    }
    done += static_cast<int>(n);
  }
  return true;
}

PacedLine::Result PacedLine::WriteBurst(const uint8_t* bytes, int count, int64_t startNs, int64_t& endNs) {
  endNs = CharacterTimeNs(startNs, count);
  for (int i = 0; i < count;) {
    if (packetNs_ <= 0) {
      SleepUntil(CharacterTimeNs(startNs, i), false);
      if (!WriteAll(bytes + i, 1)) return Result::Dropped;
      ++i;
      continue;
    }
    // A byte is complete once its stop bit is out; it waits for its packet.
    const int64_t handOver = HandOverNs(CharacterTimeNs(startNs, i + 1));
    int last = i + 1;
    while (last < count && HandOverNs(CharacterTimeNs(startNs, last + 1)) == handOver) ++last;
    SleepUntil(handOver, false);
    if (!WriteAll(bytes + i, last - i)) return Result::Dropped;
    i = last;
  }
  return Result::Sent;
}

}  // namespace reader_sim
