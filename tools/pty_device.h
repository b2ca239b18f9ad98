#pragma once

#include <string>

namespace reader_sim {

// The pseudo-terminal the simulated reader talks on. The program under test
// opens SlavePath() as its serial device; the simulator writes on the master.
//
// The simulator holds one raw descriptor of the slave for its whole life:
// the line keeps its raw settings (no echo, no line editing) and stays up
// while the program under test opens and closes the device.
class PtyDevice {
 public:
  PtyDevice() = default;
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // Returns 0, or -1 with the reason in LastError().
  int Open();
  void Close();

  int Master() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }
  const std::string& LastError() const { return lastError_; }

  // Bytes written but not yet read by anyone on the slave side; -1 when unknown.
  int PendingInput() const;
  // Throws away what is waiting on the slave side.
  void DiscardPendingInput();

 private:
  int Fail(const std::string& what);

  int master_ = -1;
  int keeper_ = -1;
  std::string slavePath_;
  std::string lastError_;
};

}  // namespace reader_sim
