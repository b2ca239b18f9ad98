#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// Plays the reader: writes one frame at a time on its own thread, a byte
// per character time, each on an absolute deadline so that a late wake-up
// does not push the bytes after it.
class PacedWriter {
 public:
  // One character at 9600 baud, 8E1: start, 8 data, parity and stop bit.
  static constexpr int64_t kCharTimeNs = 11 * 1000000000LL / 9600;

  explicit PacedWriter(int fd, int64_t charTimeNs = kCharTimeNs);
  ~PacedWriter();
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;

  // Starts writing bytes at firstByteNs (CLOCK_MONOTONIC). Returns false,
  // queueing nothing, while the previous frame is still going out.
  bool Send(std::vector<uint8_t> bytes, int64_t firstByteNs);

  // Waits up to timeoutMs for the frame from the last Send to be out.
  // Returns the time the write of its last byte returned, or -1 on a time-out,
  // a failed write, or when nothing was sent.
  int64_t WaitSent(int timeoutMs);

  int64_t FramesSent() const;

 private:
  void Loop();

  const int fd_;
  const int64_t charTimeNs_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> bytes_;
  int64_t firstByteNs_ = 0;
  bool pending_ = false;   // a frame waits for or is in the writer's hands
  bool stop_ = false;
  int64_t lastByteNs_ = -1;
  int64_t framesSent_ = 0;
  std::thread thread_;
};

}  // namespace bench
