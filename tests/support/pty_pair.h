#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A pseudo-terminal that stands in for a reader: the test writes on the
// master side, the code under test opens SlavePath() like a serial device.
// A raw-mode slave descriptor is kept open so the line keeps its settings
// and queued bytes between opens of the device.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return master_ >= 0 && keeper_ >= 0; }
  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }
  // The slave descriptor the pair keeps open: shows the line settings others set.
  int Keeper() const { return keeper_; }

  // Writes all bytes at once.
  bool Write(const std::vector<uint8_t>& bytes);
  // Writes the bytes one at a time, gapUs microseconds apart (1146 us is
  // one character at 9600 baud, 8E1).
  bool WritePaced(const std::vector<uint8_t>& bytes, int64_t gapUs = kCharTimeUs);
  // Drops whatever waits unread on the slave side.
  void DiscardUnread();
  // Hangs up the line: the slave side sees the device go away.
  void CloseMaster();

  static constexpr int64_t kCharTimeUs = 1146;

 private:
  int master_ = -1;
  int keeper_ = -1;
  std::string slavePath_;
};

// Monotonic clock in milliseconds, as a double for timing assertions.
double MonotonicMs();
void SleepMs(double ms);

// The six bytes of a valid frame for five data bytes.
std::vector<uint8_t> ValidFrame(std::vector<uint8_t> data);

}  // namespace testing_support
