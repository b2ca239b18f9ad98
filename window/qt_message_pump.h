#pragma once

#include <cstdint>
#include <functional>

#include "transponder/link_io.h"

namespace shell {

// The poll cycle's view of the Qt event loop of the running application.

// Handles every event that is pending now, without waiting.
void ProcessPendingMessages();

// Blocks until at least one event has been handled or maxMs have passed.
void WaitForMessages(uint32_t maxMs);

// Handles events as they come until fd has something to read (bytes, or a
// hang-up), maxMs have passed, or givenUp() holds after an event: 1, 0 or
// -1. The serial link's wait for a first byte, so that a quiet line does not
// hold the window.
int WaitForLine(int fd, int maxMs, const std::function<bool()>& givenUp = {});

// The cycle's pump on the running application's event loop: pending events
// handled before each read, waits that handle them, and reads whose wait for
// a first byte handles them too; stopped (optional) ends the waits and the
// cycle. The window polls with it, and the benchmark times it.
transponder::MessagePump QtMessagePump(std::function<bool()> stopped = {});

}  // namespace shell
