/*
 * Simulates a serial line on a clock that moves only when a wait, a nap or Pass advances it.
 * PollIn carries the clock to the next queued byte or past the timeout, and Read then takes what
 * is due without moving it. Only the front of the queue is examined, so bytes must be queued in
 * time order.
 */
#include "linekit/fake_line_calls.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "linekit/burst_writer.h"

namespace linekit {

int64_t FakeLineCalls::ArriveAtCharacterRate(int64_t firstNs, const std::vector<uint8_t>& bytes) {
  // The line's own pace, 11 bits a character at 9600 baud, not the link's
  // idea of it.
  int64_t at = firstNs;
  for (size_t i = 0; i < bytes.size(); ++i) {
    at = CharacterTimeNs(firstNs, static_cast<int>(i));
    Arrive(at, bytes[i]);
  }
  return at;
}

int64_t FakeLineCalls::BoottimeNs() {
  int64_t ahead = 0;
  for (const Suspension& s : suspends_)
    if (s.atNs <= nowNs_) ahead += s.ns;
  return nowNs_ + ahead;
}

int FakeLineCalls::PollIn(int, int64_t timeoutNs, short& revents) {
  revents = 0;
  ++wakes_;
  const int64_t next = arrivals_.empty() ? INT64_MAX : arrivals_.front().atNs;
  if (next <= nowNs_) {
    revents = POLLIN;
    return 1;
  }
  if (next <= nowNs_ + timeoutNs) {
    // With the clock at 0, a byte at 4 ms and byteLateNs_ of 1 ms, it wakes at 5 ms, and Read also
    // gets bytes due by then.
    nowNs_ = next + byteLateNs_;
    revents = POLLIN;
    return 1;
  }
  nowNs_ += timeoutNs + timerLateNs_;
  nowNs_ += stallNs_;
  stallNs_ = 0;
  return 0;
}

ssize_t FakeLineCalls::Read(int, uint8_t* buffer, size_t room) {
  ++reads_;
  size_t n = 0;
  while (n < room && !arrivals_.empty() && arrivals_.front().atNs <= nowNs_) {
    buffer[n++] = arrivals_.front().byte;
    arrivals_.pop_front();
  }
  if (n == 0) {
    // Returning 0 would mean end of file to a read() caller.
    errno = EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

void FakeLineCalls::Sleep(int64_t ns) {
  ++wakes_;
  nowNs_ += ns + timerLateNs_;
}

int FakeLineCalls::ErrorCounts(int, serial_icounter_struct& counts) {
  if (!counters_) return -1;
  counts = serial_icounter_struct{};
  counts.overrun =
      static_cast<int>(std::count_if(errors_.begin(), errors_.end(), [&](int64_t at) { return at <= nowNs_; }));
  return 0;
}

}  // namespace linekit
