#pragma once

#include <cstdint>

namespace shell {

// The poll cycle's view of the Qt event loop of the running application.

// Handles every event that is pending now, without waiting.
void ProcessPendingMessages();

// Blocks until at least one event has been handled or maxMs have passed.
void WaitForMessages(uint32_t maxMs);

}  // namespace shell
