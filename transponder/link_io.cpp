#include "transponder/link_io.h"

#include <utility>

#include "transponder/monotonic_clock.h"

namespace transponder {

PollCycle::Io LinkIo(SerialLink& link, MessagePump pump, std::function<void(const std::string&)> setStatus,
                     std::function<void(const std::string&)> setData) {
  return {TickCount,
          std::move(pump.processPending),
          std::move(pump.waitFor),
          [&link, wait = pump.waitForLine, looks = pump.waitForLineLooksAtIt](uint8_t* buffer, int maxBytes,
                                                                              ReadTimes& times) {
            const int n = link.ReadFor(buffer, maxBytes, SerialLink::kReadTimeoutMs, wait, looks);
            times = link.LastReadTimes();
            return n;
          },
          [&link, wait = pump.waitForLine, looks = pump.waitForLineLooksAtIt](uint8_t* buffer, int maxBytes,
                                                                              uint32_t maxMs, ReadTimes& times) {
            const int n = link.ReadFor(buffer, maxBytes, static_cast<int>(maxMs), wait, looks);
            times = link.LastReadTimes();
            return n;
          },
          std::move(setStatus),
          std::move(setData),
          std::move(pump.stopped)};
}

}  // namespace transponder
