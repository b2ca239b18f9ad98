#include "settings/serial_device_list.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>

#include "transponder/directory_entries.h"
#include "transponder/lock_file.h"
#include "transponder/printable_text.h"

namespace shell {

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The first maxBytes of a sysfs file; empty when it cannot be read.
std::string ReadStart(const std::string& path, size_t maxBytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string contents(maxBytes, '\0');
  const ssize_t n = read(fd, contents.data(), contents.size());
  close(fd);
  contents.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return contents;
}

// A small sysfs attribute, on one line: device strings may carry line ends
// or control characters, and the list has one device a line.
std::string Attribute(const std::string& path) {
  std::string text;
  for (const char byte : ReadStart(path, 256)) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c == 0x7F) {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else if (c != ' ' || (!text.empty() && text.back() != ' ')) {
      text += static_cast<char>(c);
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string UeventValue(const std::string& ueventPath, std::string_view key) {
  const std::string contents = ReadStart(ueventPath, 4096);
  std::string_view rest = contents;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return {};
}

// The USB device a tty sits on: the first directory above it with an idVendor.
void ReadUsbIdentity(const std::string& ttyDevice, const std::string& sysRoot, SerialDevice& device) {
  std::string dir = RealPath(ttyDevice);
  const std::string root = RealPath(sysRoot);
  while (!dir.empty() && dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
    if (Exists(dir + "/idVendor")) {
      device.maker = Attribute(dir + "/manufacturer");
      device.product = Attribute(dir + "/product");
      const std::string vendor = Attribute(dir + "/idVendor"), product = Attribute(dir + "/idProduct");
      if (!vendor.empty() && !product.empty()) device.usbId = vendor + ":" + product;
      return;
    }
    dir.erase(dir.rfind('/'));
  }
}

// ttyUSB2 before ttyUSB10: names compared with their numbers as numbers.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      const std::string_view na = std::string_view(a).substr(i, ei - i), nb = std::string_view(b).substr(j, ej - j);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<SerialDevice> PresentSerialDevices(const std::string& lockDirectory, const std::string& sysRoot,
                                               const std::string& devRoot) {
  // The stable names, by the device each one leads to; of several names
  // for one device the first in order, so the choice does not wander.
  std::map<std::string, std::string> stableNames;
  const std::string byId = devRoot + "/serial/by-id";
  std::vector<std::string> links = transponder::DirectoryEntries(byId);
  std::sort(links.begin(), links.end(), NaturalLess);
  for (const std::string& name : links) {
    const std::string target = RealPath(byId + "/" + name);
    if (!target.empty()) stableNames.emplace(target, byId + "/" + name);
  }

  std::vector<SerialDevice> devices;
  const std::string classDir = sysRoot + "/class/tty";
  for (const std::string& name : transponder::DirectoryEntries(classDir)) {
    const std::string tty = classDir + "/" + name;
    // Virtual consoles, ptmx and the like have no device behind them.
    if (!Exists(tty + "/device")) continue;
    // A serial-core port reports its UART type; 0 is an on-board port
    // without a UART. TIOCGSERIAL would tell the same only on an open device.
    if (Exists(tty + "/type") && std::atoi(Attribute(tty + "/type").c_str()) == 0) continue;

    std::string node = UeventValue(tty + "/uevent", "DEVNAME");
    if (node.empty()) node = name;
    SerialDevice device;
    device.path = devRoot + "/" + node;
    if (!Exists(device.path)) continue;
    const auto stable = stableNames.find(RealPath(device.path));
    if (stable != stableNames.end()) device.stableName = stable->second;
    ReadUsbIdentity(tty + "/device", sysRoot, device);
    device.lockHolder = transponder::LockHolder(lockDirectory, device.path, devRoot + "/serial");
    devices.push_back(device);
  }
  std::sort(devices.begin(), devices.end(),
            [](const SerialDevice& a, const SerialDevice& b) { return NaturalLess(a.path, b.path); });
  return devices;
}

std::string FormatSerialDeviceList(const std::vector<SerialDevice>& devices, const std::string& program,
                                   const std::string& use) {
  if (devices.empty()) return program + ": no serial devices found\n";
  std::string text = program + ": serial devices present (" + use + "):\n";
  for (const SerialDevice& device : devices) {
    text += "  ";
    const std::string path = transponder::PrintableText(device.path);
    text += device.stableName.empty() ? path : transponder::PrintableText(device.stableName) + " (" + path + ")";
    std::vector<std::string> details;
    std::string identity = device.maker;
    if (!device.product.empty()) identity += (identity.empty() ? "" : " ") + device.product;
    if (!identity.empty()) details.push_back(identity);
    if (!device.usbId.empty()) details.push_back("USB " + device.usbId);
    if (device.lockHolder != 0) details.push_back("in use by process " + std::to_string(device.lockHolder));
    for (size_t i = 0; i < details.size(); ++i) text += (i == 0 ? ": " : ", ") + details[i];
    text += '\n';
  }
  return text;
}

}  // namespace shell
