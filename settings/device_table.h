#pragma once

#include <array>
#include <string>

namespace shell {

// Port numbers 1 to 4 (COM1 to COM4) and the device each one opens.
class DeviceTable {
 public:
  static constexpr int kFirstPort = 1;
  static constexpr int kLastPort = 4;

  DeviceTable();

  static bool IsPortNumber(int port) { return port >= kFirstPort && port <= kLastPort; }

  // The device path for a port number; empty for a number outside 1..4.
  std::string PathFor(int port) const;
  // Returns 0, or -1 for a port number outside 1..4 or an empty path.
  int SetPath(int port, const std::string& path);

 private:
  std::array<std::string, kLastPort> paths_;
};

}  // namespace shell
