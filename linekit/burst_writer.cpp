/*
 * Writes bytes to a descriptor at the times a serial line would have carried them. Without a
 * packet period each byte goes out at its own start time; with one, Write groups the bytes that
 * HandOverNs assigns to the same boundary, sleeps until then and passes them to WriteNow. A failed
 * write ends the burst part way.
 */
#include "linekit/burst_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linekit/line_clock.h"

namespace linekit {

// Computed from startNs for every index, so rounding does not add up along a burst.
int64_t CharacterTimeNs(int64_t startNs, int index) {
  return startNs + static_cast<int64_t>(index) * kBitsPerCharacter * kNsPerSecond / kBaudRate;
}

int64_t BurstWriter::HandOverNs(int64_t lineNs) const {
  if (packetNs_ <= 0) return lineNs;
  // Rounds up: with epoch 0 and a 16 ms period, 17 ms becomes 32 ms, while exactly 16 ms stays.
  const int64_t periods = (lineNs - epochNs_ + packetNs_ - 1) / packetNs_;
  return epochNs_ + periods * packetNs_;
}

int BurstWriter::WriteNow(const uint8_t* bytes, int count) {
  int done = 0;
  while (done < count) {
    const ssize_t n = write(fd_, bytes + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EAGAIN supplies the text.
    if (n <= 0) {
      lastError_ = std::strerror(n < 0 ? errno : EAGAIN);
      return -1;
    }
    done += static_cast<int>(n);
  }
  lastWriteNs_ = MonotonicNs();
  return 0;
}

int BurstWriter::Write(const uint8_t* bytes, int count, int64_t startNs, int64_t* endNs) {
  if (endNs != nullptr) *endNs = CharacterTimeNs(startNs, count);
  for (int i = 0; i < count;) {
    if (packetNs_ <= 0) {
      SleepUntilNs(CharacterTimeNs(startNs, i));
      if (WriteNow(bytes + i, 1) != 0) return -1;
      ++i;
      continue;
    }
    // A byte is complete once its stop bit is out; it waits for its packet.
    const int64_t handOver = HandOverNs(CharacterTimeNs(startNs, i + 1));
    int last = i + 1;
    while (last < count && HandOverNs(CharacterTimeNs(startNs, last + 1)) == handOver) ++last;
    SleepUntilNs(handOver);
    if (WriteNow(bytes + i, last - i) != 0) return -1;
    i = last;
  }
  return 0;
}

int BurstWriter::Write(const std::vector<uint8_t>& bytes, int64_t startNs) {
  return Write(bytes.data(), static_cast<int>(bytes.size()), startNs, nullptr);
}

}  // namespace linekit
