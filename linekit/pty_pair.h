#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace linekit {

// A pseudo-terminal that stands in for a reader's serial line: its player
// (the simulator, a test, the benchmark) writes on the master side, the
// program opens SlavePath() as its serial device.
//
// One raw slave descriptor, the keeper, stays open for the pair's whole life:
// the line keeps its raw settings (no echo, no line editing) and the bytes
// queued on it while the program opens and closes the device.
class PtyPair {
 public:
  PtyPair() = default;
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // Closes what is open first. Returns 0, or -1 with the reason in LastError().
  int Open();
  // Writes on the master then fail with EAGAIN instead of blocking when
  // nobody reads the line. Returns 0, or -1.
  int SetNonBlockingWrites();
  void Close();

  bool IsOpen() const { return master_ >= 0 && keeper_ >= 0; }
  int Master() const { return master_; }
  // The slave descriptor the pair keeps open: shows the line settings others set.
  int Keeper() const { return keeper_; }
  const std::string& SlavePath() const { return slavePath_; }
  // The name other serial programs give the line's lock file: "LCK..pts_"
  // and the number the kernel gave the pair; "no pts number", which no lock
  // file is called, when the number cannot be asked.
  std::string PtsLockName() const;
  const std::string& LastError() const { return lastError_; }

  // Writes all bytes at once. Returns 0, or -1.
  int Write(const std::vector<uint8_t>& bytes);
  // Writes the bytes at the pace of the reader's line, the first at once.
  // Returns 0, or -1.
  int WritePaced(const std::vector<uint8_t>& bytes);

  // Bytes written but not yet read by anyone on the slave side; -1 when unknown.
  int PendingInput() const;
  // Throws away what is waiting on the slave side.
  void DiscardPendingInput();
  // Hangs up the line: the slave side sees the device go away.
  void CloseMaster();

 private:
  int Fail(const std::string& what);

  int master_ = -1;
  int keeper_ = -1;
  std::string slavePath_;
  std::string lastError_;
};

// What differs between two settings of a line, in the four mode flags and
// the two speeds ("c_cflag 0x8bd -> 0x4b0"); empty when they are the same.
std::string SettingsChanges(const termios& before, const termios& after);

// Exclusive mode (TIOCEXCL) as a descriptor of the line sees it: 1 set,
// 0 clear, -1 when it cannot be asked.
int ExclusiveMode(int fd);

// Waits until the line fd belongs to is held in exclusive mode, at most
// timeoutMs, and no longer once holderRunning (when given) says the program
// that is to hold it has ended. Returns ExclusiveMode(fd) as last seen.
int WaitForExclusiveMode(int fd, double timeoutMs, const std::function<bool()>& holderRunning = nullptr);

}  // namespace linekit
