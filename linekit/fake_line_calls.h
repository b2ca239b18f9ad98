#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "transponder/line_calls.h"

namespace linekit {

// A reader line on a fake clock, for a serial link to read (SerialLink::
// UseCalls): bytes arrive at given times; a wait ends on the first byte or
// its time; a nap lasts its time. A wait or nap that ends by its time ends
// timerLateNs late, and one woken by bytes wakes byteLateNs after the byte,
// as a machine's wake-ups do; the clock stands still otherwise, so what the
// link does is judged to the nanosecond. The program can be held up after a
// wait that ran out (StallAfterTimeout), the machine can sleep (Suspend: the
// boot clock runs on), and the driver can count an error (CountError).
class FakeLineCalls : public transponder::LineCalls {
 public:
  FakeLineCalls(int64_t startNs, int64_t timerLateNs, int64_t byteLateNs)
      : nowNs_(startNs), timerLateNs_(timerLateNs), byteLateNs_(byteLateNs) {}

  // A byte that comes at atNs; in order.
  void Arrive(int64_t atNs, uint8_t byte) { arrivals_.push_back({atNs, byte}); }
  // Bytes a character time (1.146 ms) apart from firstNs on; the time of the last.
  int64_t ArriveAtCharacterRate(int64_t firstNs, const std::vector<uint8_t>& bytes);
  // The next wait that runs out leaves the program held up for ns before
  // its next call.
  void StallAfterTimeout(int64_t ns) { stallNs_ = ns; }
  // At atNs the machine sleeps for ns: the boot clock runs on, this clock does
  // not (the bytes the reader sends meanwhile are lost: arrive none then).
  void Suspend(int64_t atNs, int64_t ns) { suspends_.push_back({atNs, ns}); }
  // At atNs the driver counts an error (bytes lost: arrive none then).
  void CountError(int64_t atNs) { errors_.push_back(atNs); }
  // The driver has no counters (a pseudo-terminal).
  void WithoutCounters() { counters_ = false; }
  // Nobody reads for ns.
  void Pass(int64_t ns) { nowNs_ += ns; }

  int64_t Now() const { return nowNs_; }
  // The waits that ended (by bytes or time), the naps, the read() calls.
  int Wakes() const { return wakes_; }
  int Reads() const { return reads_; }

  int64_t MonotonicNs() override { return nowNs_; }
  int64_t BoottimeNs() override;
  int PollIn(int fd, int64_t timeoutNs, short& revents) override;
  ssize_t Read(int fd, uint8_t* buffer, size_t room) override;
  void Sleep(int64_t ns) override;
  int ErrorCounts(int fd, serial_icounter_struct& counts) override;

 private:
  struct Arrival {
    int64_t atNs;
    uint8_t byte;
  };
  struct Suspension {
    int64_t atNs, ns;
  };

  int64_t nowNs_;
  int64_t timerLateNs_;
  int64_t byteLateNs_;
  std::deque<Arrival> arrivals_;
  int64_t stallNs_ = 0;
  std::vector<Suspension> suspends_;
  std::vector<int64_t> errors_;
  bool counters_ = true;
  int wakes_ = 0;
  int reads_ = 0;
};

}  // namespace linekit
