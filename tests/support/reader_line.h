#pragma once

#include "pty_pair.h"
#include "serial_link.h"
#include "temp_dir.h"

namespace testing_support {

// A pseudo-terminal reader with a serial link open on it, taking its lock
// in a directory of its own.
struct ReaderLine {
  PtyPair pty;
  TempDir lockDir;
  transponder::SerialLink link{lockDir.Path()};

  // 0 when the link is open on the pseudo-terminal.
  int Open() { return pty.Ok() ? link.Open(pty.SlavePath()) : -1; }
};

}  // namespace testing_support
