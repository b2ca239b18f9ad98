#include "settings/device_table.h"

namespace shell {

// COM1 is the first on-board UART, as on every Linux PC.
DeviceTable::DeviceTable() : paths_{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"} {}

std::string DeviceTable::PathFor(int port) const {
  if (!IsPortNumber(port)) return {};
  return paths_[port - kFirstPort];
}

int DeviceTable::SetPath(int port, const std::string& path) {
  if (!IsPortNumber(port) || path.empty()) return -1;
  paths_[port - kFirstPort] = path;
  return 0;
}

}  // namespace shell
