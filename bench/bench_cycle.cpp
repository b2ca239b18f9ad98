#include "bench_cycle.h"

#include "bench_clock.h"
#include "message_pump.h"
#include "tick_count.h"

namespace bench {

BenchCycle::BenchCycle(transponder::SerialLink& link)
    : link_(link),
      cycle_({
          transponder::TickCount,
          shell::ProcessPendingMessages,
          shell::WaitForMessages,
          [this](uint8_t* buffer, int maxBytes) {
            if (!readStarted_) {
              readStarted_ = true;
              if (onFirstRead_) onFirstRead_(MonotonicNs());
            }
            return link_.Read(buffer, maxBytes);
          },
          [this](uint8_t* buffer, int maxBytes, uint32_t maxMs) {
            return link_.ReadFor(buffer, maxBytes, static_cast<int>(maxMs));
          },
          [this](const std::string& status) {
            last_.resultNs = MonotonicNs();
            last_.status = status;
            last_.data = data_;
            if (onResult_) onResult_(last_);
          },
          [this](const std::string& data) { data_ = data; },
      }) {}

bool BenchCycle::Run() {
  // A tick during a cycle's message processing is skipped by the cycle
  // itself; the running cycle's state must stay as it is.
  if (cycle_.IsRunning()) return cycle_.Run();
  readStarted_ = false;
  data_.clear();
  const bool ran = cycle_.Run();
  if (ran) ++cyclesRun_;
  return ran;
}

}  // namespace bench
