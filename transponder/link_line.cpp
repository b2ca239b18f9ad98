#include "transponder/link_line.h"

#include "transponder/monotonic_clock.h"

namespace transponder {

uint32_t LinkLine::TickCount() { return transponder::TickCount(); }

int LinkLine::Read(uint8_t* buffer, int maxBytes) { return ReadFor(buffer, maxBytes, SerialLink::kReadTimeoutMs); }

int LinkLine::ReadFor(uint8_t* buffer, int maxBytes, uint32_t maxMs) {
  LineWait* wait = pump_.LineWaiter();
  const auto ms = static_cast<int>(maxMs);
  return wait != nullptr ? link_.ReadFor(buffer, maxBytes, ms, *wait) : link_.ReadFor(buffer, maxBytes, ms);
}

}  // namespace transponder
