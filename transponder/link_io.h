#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "transponder/poll_cycle.h"
#include "transponder/serial_link.h"

namespace transponder {

// How the program around a cycle lets its messages run while the cycle
// polls: a window's event loop, or none at all.
struct MessagePump {
  std::function<void()> processPending;
  std::function<void(uint32_t maxMs)> waitFor;
  // The wait for a read's first byte, handed to the link so that messages
  // run while the line is quiet; empty: the link waits by itself.
  SerialLink::LineWait waitForLine = {};
  // True once no one wants the cycle's outcome (the program is closing);
  // empty: never.
  std::function<bool()> stopped = {};
  // waitForLine is a poll on the line itself, as exact as the link's own:
  // one that runs out has found the line empty (SerialLink::ReadFor).
  bool waitForLineLooksAtIt = false;
};

// The cycle's Io on a serial link: the tick count, the pump, the link's
// reads (the full read and the shorter ones, each waiting through the pump),
// and the two outputs. Every program that polls a link builds it here.
PollCycle::Io LinkIo(SerialLink& link, MessagePump pump, std::function<void(const std::string&)> setStatus = {},
                     std::function<void(const std::string&)> setData = {});

}  // namespace transponder
