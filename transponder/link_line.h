#pragma once

#include <cstdint>

#include "transponder/cycle_line.h"
#include "transponder/message_pump.h"
#include "transponder/serial_link.h"

namespace transponder {

// The cycle's line on a serial link: the program's tick count, and the
// link's reads (the full read and the shorter ones), each waiting for its
// first byte through the pump's wait for the line when it has one, so that
// messages run while the line is quiet. Every program that polls a link
// reads it through this.
class LinkLine : public CycleLine {
 public:
  LinkLine(SerialLink& link, MessagePump& pump) : link_(link), pump_(pump) {}

  uint32_t TickCount() override;
  int Read(uint8_t* buffer, int maxBytes) override;
  int ReadFor(uint8_t* buffer, int maxBytes, uint32_t maxMs) override;
  LineTimeline& Timeline() override { return link_.Timeline(); }

 private:
  SerialLink& link_;
  MessagePump& pump_;
};

}  // namespace transponder
