#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "linekit/burst_writer.h"

namespace linekit {

// Plays the reader from a thread of its own: one frame at a time, written
// by a BurstWriter, while the caller's thread runs the cycle that reads it.
class PacedWriter {
 public:
  explicit PacedWriter(int fd);
  ~PacedWriter();
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;

  // Starts writing bytes at firstByteNs (CLOCK_MONOTONIC). Returns 0, or
  // -1, queueing nothing, while the previous frame is still going out.
  int Send(std::vector<uint8_t> bytes, int64_t firstByteNs);

  // Waits up to timeoutMs for the frame from the last Send to be out.
  // Returns the time the write of its last byte returned, or -1 on a time-out,
  // a failed write, or when nothing was sent.
  int64_t WaitSent(int timeoutMs);

  int64_t FramesSent() const;

 private:
  void Loop();

  BurstWriter line_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> bytes_;
  int64_t firstByteNs_ = 0;
  bool pending_ = false;  // a frame waits for or is in the writer's hands
  bool stop_ = false;
  int64_t lastByteNs_ = -1;
  int64_t framesSent_ = 0;
  std::thread thread_;
};

}  // namespace linekit
