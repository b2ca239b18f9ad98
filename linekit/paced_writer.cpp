/*
 * Hands frames to a background thread through one slot guarded by mutex_. Send fills the slot,
 * Loop writes it out and frees it, and WaitSent blocks until it is free. changed_ serves both
 * sides, so each wait checks its own condition.
 */
#include "linekit/paced_writer.h"

#include <chrono>

namespace linekit {

// thread_ is declared last, so Loop starts only once the other members exist.
PacedWriter::PacedWriter(int fd) : line_(fd), thread_([this] { Loop(); }) {}

PacedWriter::~PacedWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

int PacedWriter::Send(std::vector<uint8_t> bytes, int64_t firstByteNs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) return -1;
    bytes_ = std::move(bytes);
    firstByteNs_ = firstByteNs;
    lastByteNs_ = -1;
    pending_ = true;
  }
  changed_.notify_all();
  return 0;
}

int64_t PacedWriter::WaitSent(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !pending_; })) return -1;
  return lastByteNs_;
}

int64_t PacedWriter::FramesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framesSent_;
}

void PacedWriter::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || pending_; });
    if (stop_) return;
    const std::vector<uint8_t> bytes = bytes_;
    const int64_t firstByteNs = firstByteNs_;
    // With the lock released during the write, Send can refuse at once and FramesSent can answer;
    // pending_ stays true until the result is stored.
    lock.unlock();

    const bool failed = line_.Write(bytes, firstByteNs) != 0;

    lock.lock();
    lastByteNs_ = failed ? -1 : line_.LastWriteNs();
    if (!failed) ++framesSent_;
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace linekit
