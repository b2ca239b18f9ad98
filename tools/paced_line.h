#pragma once

#include <cstdint>

namespace reader_sim {

// Puts bytes on the master side of the line at the pace of a real reader:
// one character per 11 bit times at 9600 baud (start, 8 data, even parity,
// stop), about 1.146 ms. Times are absolute on CLOCK_MONOTONIC, so late
// wake-ups do not add up over a long run.
class PacedLine {
 public:
  static constexpr int64_t kBitsPerCharacter = 11;
  static constexpr int64_t kBaudRate = 9600;

  enum class Result { Sent, Dropped };

  explicit PacedLine(int masterFd) : master_(masterFd) {}

  // From now on bytes are handed over only at epochNs + k * periodNs, all
  // that are complete by then in one write, as a USB adapter hands them to
  // its host at the end of each latency period. 0 turns it off.
  void SetPacket(int64_t periodNs, int64_t epochNs) {
    packetNs_ = periodNs;
    epochNs_ = epochNs;
  }

  static int64_t NowNs();
  // When character index of a burst begun at startNs is on the line.
  static int64_t CharacterTimeNs(int64_t startNs, int index);

  // Sleeps until deadlineNs. With stopEarly it returns false as soon as a
  // stop has been asked for.
  static bool SleepUntil(int64_t deadlineNs, bool stopEarly = true);

  // Sends count bytes, the first at startNs and each next one character
  // time later; endNs is where the burst ends on the line. A frame is short
  // enough to finish even when a stop arrives meanwhile. When the line will
  // take no more (nobody reads it), the rest of the burst is dropped.
  Result WriteBurst(const uint8_t* bytes, int count, int64_t startNs, int64_t& endNs);

  // errno of the last failed write.
  int LastErrno() const { return lastErrno_; }

 private:
  // When the byte that ends on the line at lineNs is handed over.
  int64_t HandOverNs(int64_t lineNs) const;
  bool WriteAll(const uint8_t* bytes, int count);

  int master_;
  int lastErrno_ = 0;
  int64_t packetNs_ = 0;
  int64_t epochNs_ = 0;
};

}  // namespace reader_sim
