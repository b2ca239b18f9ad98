#pragma once

namespace reader_sim {

// SIGINT, SIGTERM and SIGHUP ask the simulator to stop; the player checks
// between bytes and sleeps, so the link is removed and the line let go
// on the way out instead of being killed mid-frame.
// Returns 0, or -1 when a handler could not be installed.
int InstallStopSignals();
bool StopRequested();
// The signal that asked to stop, 0 while none has.
int StopSignalNumber();

}  // namespace reader_sim
