#pragma once

#include <string>

namespace bench {

// A pseudo-terminal standing in for the reader's line. The bench writes the
// reader's bytes on the master; the program under test opens SlavePath().
// A raw slave descriptor stays open so the line keeps its settings and its
// queued bytes whoever else opens or closes the device.
class BenchPty {
 public:
  BenchPty();
  ~BenchPty();
  BenchPty(const BenchPty&) = delete;
  BenchPty& operator=(const BenchPty&) = delete;

  bool Ok() const { return master_ >= 0 && keeper_ >= 0; }
  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }

  // Drops whatever waits unread on the slave side.
  void DiscardUnread();

 private:
  int master_ = -1;
  int keeper_ = -1;
  std::string slavePath_;
};

}  // namespace bench
