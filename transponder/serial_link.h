#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transponder/line_calls.h"
#include "transponder/line_timeline.h"
#include "transponder/line_wait.h"
#include "transponder/lock_file.h"

namespace transponder {

// The serial line to the reader: receive only, 9600 8E1, no flow control.
//
// Open is exclusive: it refuses a device that another program holds by a
// UUCP lock file (under the device's name or any name that leads to it),
// by flock() or by TIOCEXCL, and while open it holds the device in all
// three ways itself. Close gives back what it took: the lock files (while
// they are still ours), exclusive mode (only if this link set it) and the
// line settings found at open. Failures come back as -1, with the reason in
// LastError().
class SerialLink {
 public:
  static constexpr int kMaxRead = 200;        // what a read asks for: the reader's queue, 200 bytes
  static constexpr int kInterByteGapMs = 4;   // a read ends once the line is quiet this long
  static constexpr int kReadTimeoutMs = 810;  // and at the latest this long after it began
  // One character at 9600 baud with parity: 11 bits.
  static constexpr int64_t kCharacterNs = 1145833;
  // Once count bytes of a frame are in, the time its rest takes on the line;
  // 0 for a whole frame.
  static int64_t FrameRestNs(int count);

  // lockDirectory holds the LCK..name files shared with other serial
  // programs; linkDirectory the stable names udev makes (by-id/, by-path/).
  explicit SerialLink(std::string lockDirectory = "/var/lock", std::string linkDirectory = "/dev/serial");
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // Closes any open device first. Returns 0 when the device at path is open
  // and set up, -1 when it cannot be opened (missing, not a serial device,
  // held). Nothing but a serial device is opened: the kind of what path
  // leads to is judged first. Exclusive mode found set though nothing else
  // holds the device was left by a program that has ended; it is cleared,
  // and Notices() says so.
  // A terminal in use is no reader's line and is refused too: /dev/tty,
  // /dev/console, the terminal this program runs in, any session's
  // controlling terminal (NotTheReadersLine() then says so).
  int Open(const std::string& path);
  // Open, for a device that has come back under the name it was opened by:
  // the name may now lead to what the system gave the number to next (a
  // pseudo-terminal number reused by someone's login), so a device that
  // another process has open is refused as well, the line's other end (the
  // process holding a pseudo-terminal's master) aside, and so is a
  // pseudo-terminal of another user than the one the line Open took
  // belonged to, or, for a program not run as root, of another user than
  // its own, whose processes it may not look into.
  int OpenAgain(const std::string& path);
  // The last Open or OpenAgain refused a terminal in use, or a device someone
  // else has open, as no reader's line; LastError() says which.
  bool NotTheReadersLine() const { return notTheReadersLine_; }

  // Waits for bytes as the reader sends them: returns once maxBytes have
  // arrived, once the line is quiet for more than kInterByteGapMs after the
  // first byte, or kReadTimeoutMs after the call, with the count (0 when
  // nothing came). Returns -1 at once when no device is open or the device
  // has gone (hang-up, adapter pulled out); bytes that arrived before the
  // device went are still returned. A read that has brought nothing also
  // ends once a look the timeline was asked for (LineTimeline::WantLookAt)
  // has found the line empty.
  int Read(uint8_t* buffer, int maxBytes);
  // The same, ending at the latest totalWaitMs after the call.
  int ReadFor(uint8_t* buffer, int maxBytes, int totalWaitMs);
  // ReadFor, with the wait for the first byte handed to waitForLine; from the
  // first byte on, the gap and the end are timed as ReadFor times them. Also
  // -1 when the wait was given up.
  int ReadFor(uint8_t* buffer, int maxBytes, int totalWaitMs, LineWait& waitForLine);
  // When the bytes of the reads came, and where the line was seen empty, as
  // far as the calls prove it: for the framing rule, which must never take
  // bytes that waited out a stall for bytes that came after a quiet, and for
  // the card's presence, which ends only on a silence proven.
  const LineTimeline& Timeline() const { return timeline_; }
  LineTimeline& Timeline() { return timeline_; }

  // The clocks, waits and reads the link uses from now on: the system's
  // unless a test plays the line on a fake clock. calls must outlive the link.
  void UseCalls(LineCalls& calls) { calls_ = &calls; }

  // Releases the device and its locks. Safe to call when nothing is open.
  void Close();

  // Sets exclusive mode again when another program has cleared it (a root
  // program that opened the line beside us sets and clears its own on the
  // same device). 1 when it was set again, 0 when it still held, -1 when no
  // device is open or this link did not set it.
  int RestoreExclusive();

  bool IsOpen() const { return fd_ >= 0; }
  // The open device's descriptor, for an event loop to watch; -1 when none.
  int Descriptor() const { return fd_; }
  // A read found the device gone (hang-up, adapter pulled out); it stays
  // gone until the link is opened again.
  bool HasGone() const { return gone_; }
  const std::string& Path() const { return path_; }
  const std::string& LockDirectory() const { return lockDirectory_; }
  const std::string& LastError() const { return lastError_; }
  // The lock file this link holds under the device's own name (empty when
  // it holds none).
  const std::string& LockFilePath() const { return lock_.Path(); }
  // What the user should hear about the last Open that succeeded: exclusive
  // mode left over and cleared, or no lock file possible. One line each.
  const std::vector<std::string>& Notices() const { return notices_; }

  // 9600 baud, 8E1, raw, no flow control; a read that finds nothing is no
  // end of file (VMIN 1), neither for the link nor for another program on
  // the line. Parity errors pass through as received.
  static void ApplyLineSettings(termios& tio);

 private:
  int OpenLine(const std::string& path, bool cameBack);
  int Fail(const std::string& reason);
  int NotTheReaders(const std::string& why);
  int Gone(int count, const std::string& reason);
  int TakeLockFiles(const std::string& device);
  // readableNow: a wait handed out has just seen bytes come. returnAtNs: a
  // look wanted when the read began (LineTimeline::WantedLookNs).
  int ReadLine(uint8_t* buffer, int maxBytes, int totalWaitMs, int64_t returnAtNs, bool readableNow = false);
  // One read() of what is waiting: the count, 0 for none, -1 when the
  // device failed; tells the timeline what it proves.
  int TakeWaiting(uint8_t* buffer, int room);
  // Tells the timeline what the system and the driver say of the line's
  // past (a suspend, bytes lost): before every read() and after every wait.
  // The time now on CLOCK_MONOTONIC.
  int64_t CheckLine();

  std::string lockDirectory_;
  std::string linkDirectory_;
  int fd_ = -1;
  std::string path_;
  LockFile lock_;
  std::vector<std::unique_ptr<LockFile>> linkLocks_;
  std::vector<std::string> notices_;
  bool exclusiveSet_ = false;
  bool settingsSaved_ = false;
  termios settingsAtOpen_{};
  bool gone_ = false;
  bool notTheReadersLine_ = false;
  uid_t readerOwner_ = 0;  // the owner of the device Open last took
  LineCalls* calls_ = &LineCalls::System();
  LineTimeline timeline_;
  bool countsErrors_ = false;  // the driver has error counters (TIOCGICOUNT); a pseudo-terminal has none
  std::string lastError_;
};

}  // namespace transponder
