#pragma once

namespace shell {

// SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal a program was started
// from has gone) end the program the way its own "stop" does, so that the
// device is let go and its settings given back. Their handler only writes
// the signal's number into a pipe, whose read end the program waits on (a
// QSocketNotifier in the window, a ppoll in norq-read). SIGPIPE is ignored:
// a write to an output whose reader has gone must not end the program with
// the device still held. Plain functions, one pipe per process.

// Puts the handlers in place, before anything is held: a signal from then on
// waits in the pipe. 0 (also when they are in place already), or -1.
int CatchEndingSignals();

// The pipe's read end, readable once a signal has come; -1 while not caught.
int EndingSignalFd();

// Empties the pipe: the number of the first signal it held, 0 for none.
int TakeEndingSignals();

// Puts back the dispositions found and closes the pipe.
void ReleaseEndingSignals();

}  // namespace shell
