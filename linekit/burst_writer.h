#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linekit {

// One character on a 9600-baud 8E1 line: start, 8 data, parity and stop bit.
constexpr int64_t kBitsPerCharacter = 11;
constexpr int64_t kBaudRate = 9600;

// When character index of a burst begun at startNs is on the line. Exact in
// nanoseconds from the burst's start: one character is 1145833.3 ns, and
// rounding it once would drift by a microsecond every three characters.
int64_t CharacterTimeNs(int64_t startNs, int index);

// Puts bytes on the master side of a line at the pace of a real reader, each
// on an absolute CLOCK_MONOTONIC deadline, so late wake-ups do not add up.
class BurstWriter {
 public:
  explicit BurstWriter(int fd) : fd_(fd) {}

  // From now on bytes are handed over only at epochNs + k * periodNs, all
  // that are complete by then in one write, as a USB adapter hands them to
  // its host at the end of each latency period. 0 turns it off.
  void SetPacket(int64_t periodNs, int64_t epochNs) {
    packetNs_ = periodNs;
    epochNs_ = epochNs;
  }

  // Sends count bytes, the first at startNs and each next one character
  // time later; *endNs is where the burst ends on the line. Returns 0, or -1
  // when the line takes no more (a full non-blocking line nobody reads):
  // the rest of the burst is dropped and LastError() says why.
  int Write(const uint8_t* bytes, int count, int64_t startNs, int64_t* endNs);
  int Write(const std::vector<uint8_t>& bytes, int64_t startNs);
  // Writes all count bytes at once. Returns 0, or -1.
  int WriteNow(const uint8_t* bytes, int count);

  // When the write of the last byte returned (CLOCK_MONOTONIC).
  int64_t LastWriteNs() const { return lastWriteNs_; }
  const std::string& LastError() const { return lastError_; }

 private:
  // When the byte that ends on the line at lineNs is handed over.
  int64_t HandOverNs(int64_t lineNs) const;

  int fd_;
  int64_t packetNs_ = 0;
  int64_t epochNs_ = 0;
  int64_t lastWriteNs_ = -1;
  std::string lastError_;
};

}  // namespace linekit
