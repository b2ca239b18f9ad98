/*
 * Sends a frame byte by byte from a background thread, with callers and thread sharing one slot
 * guarded by mutex_. Send fills the slot and sets pending_; Loop copies it, writes without holding
 * the lock, then stores the outcome and clears pending_. WaitSent sleeps on the same condition
 * variable until that last step.
 */
#include "paced_writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "bench_clock.h"

namespace bench {

PacedWriter::PacedWriter(int fd, int64_t charTimeNs) : fd_(fd), charTimeNs_(charTimeNs), thread_([this] { Loop(); }) {}

PacedWriter::~PacedWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool PacedWriter::Send(std::vector<uint8_t> bytes, int64_t firstByteNs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) return false;
    bytes_ = std::move(bytes);
    firstByteNs_ = firstByteNs;
    lastByteNs_ = -1;
    pending_ = true;
  }
  changed_.notify_all();
  return true;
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
    // Stopping wins over a frame not yet picked up, which is dropped; one already being written is
    // finished before the destructor's join returns.
    if (stop_) return;
    const std::vector<uint8_t> bytes = bytes_;
    const int64_t firstByteNs = firstByteNs_;
    lock.unlock();

    int64_t lastByteNs = -1;
    bool failed = false;
    for (size_t i = 0; i < bytes.size() && !failed; ++i) {
      // At the default 1145833 ns per character, byte 3 is due 3437499 ns after firstByteNs,
      // however late byte 2 went out.
      SleepUntilNs(firstByteNs + static_cast<int64_t>(i) * charTimeNs_);
      ssize_t n;
      do {
        n = write(fd_, &bytes[i], 1);
      } while (n < 0 && errno == EINTR);
      failed = n != 1;
      lastByteNs = MonotonicNs();
    }

    lock.lock();
    lastByteNs_ = failed ? -1 : lastByteNs;
    if (!failed) ++framesSent_;
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace bench
