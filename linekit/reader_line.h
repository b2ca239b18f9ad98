#pragma once

#include "linekit/pty_pair.h"
#include "linekit/temp_dir.h"
#include "transponder/serial_link.h"

namespace linekit {

// A pseudo-terminal reader with a serial link open on it, taking its lock
// in a directory of its own.
// The pseudo-terminal is open from the start (pty.IsOpen(), or why not in
// pty.LastError()).
struct ReaderLine {
  ReaderLine() { pty.Open(); }

  PtyPair pty;
  TempDir lockDir;
  transponder::SerialLink link{lockDir.Path()};

  // 0 when the link is open on the pseudo-terminal; -1 with the reason in
  // link.LastError() (or pty.LastError() when there is no pseudo-terminal).
  int Open() { return pty.IsOpen() ? link.Open(pty.SlavePath()) : -1; }
};

}  // namespace linekit
