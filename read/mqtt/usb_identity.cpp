#include "read/mqtt/usb_identity.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace shell {

namespace {

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// A sysfs attribute's one line, printable ASCII only; empty when missing.
std::string Attribute(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  std::string text;
  for (char c : line)
    if (c >= 0x20 && c < 0x7f) text += c;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

UsbIdentity FindUsbIdentity(const std::string& path, const std::string& sysRoot) {
  const std::string device = RealPath(path);
  const std::string root = RealPath(sysRoot);
  if (device.empty() || root.empty()) return {};
  std::string folder = RealPath(root + "/class/tty/" + device.substr(device.rfind('/') + 1) + "/device");
  // Up from the tty's device (a USB interface) to the USB device, within sysfs.
  while (folder.size() > root.size() && folder.rfind(root + "/", 0) == 0) {
    if (access((folder + "/idVendor").c_str(), F_OK) == 0)
      return {Attribute(folder + "/manufacturer"), Attribute(folder + "/product"), Attribute(folder + "/serial")};
    folder.erase(folder.rfind('/'));
  }
  return {};
}

}  // namespace shell
