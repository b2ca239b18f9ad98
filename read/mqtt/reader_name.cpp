/*
 * Checks reader names and derives a default one from a serial device's path. The path is resolved
 * through its symbolic links first, so that different links to one device lead to the same by-id
 * entry. If no entry there yields a serial number, the name comes from the resolved path, and each
 * derived name is reduced to the permitted characters and length.
 */
#include "read/mqtt/reader_name.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <memory>

namespace shell {

namespace {

constexpr size_t kLongestName = 64;

bool NameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

std::string Sanitized(std::string text) {
  for (char& c : text)
    if (!NameCharacter(c)) c = '_';
  if (text.size() > kLongestName) text.erase(0, text.size() - kLongestName);  // the end tells devices apart
  return text;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0": the bus before the first
// "-", the interface after the last "-if", and the serial number the last
// "_"-word between. Empty when the name is not of that shape.
std::string SerialInStableName(const std::string& name) {
  // The first "-" ends the bus, so a serial number may hold a "-" itself. For "usb-if00" both
  // searches give 3, and the name is refused as having nothing between.
  const size_t bus = name.find('-');
  const size_t interface = name.rfind("-if");
  if (bus == std::string::npos || interface == std::string::npos || interface <= bus) return {};
  const std::string id = name.substr(bus + 1, interface - bus - 1);
  const size_t word = id.rfind('_');
  return word == std::string::npos ? id : id.substr(word + 1);
}

}  // namespace

bool IsReaderName(const std::string& name) {
  if (name.empty() || name.size() > kLongestName) return false;
  for (char c : name)
    if (!NameCharacter(c)) return false;
  return true;
}

std::string DefaultReaderName(const std::string& path, const std::string& devRoot) {
  const std::string device = RealPath(path);
  // A path that does not resolve still gives its last part; without a "/", rfind's npos plus 1
  // wraps to 0 and the whole path is used.
  if (device.empty()) return Sanitized(path.substr(path.rfind('/') + 1));
  const std::string byId = devRoot + "/serial/by-id";
  if (const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(byId.c_str()), closedir); listing) {
    while (const dirent* entry = readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // A dangling link resolves to an empty string, which cannot equal device here.
      if (RealPath(byId + "/" + name) != device) continue;
      const std::string serial = SerialInStableName(name);
      if (!serial.empty()) return Sanitized(serial);
    }
  }
  const std::string root = RealPath(devRoot);
  // The "/" added to root keeps a sibling such as "/dev2/x" from passing as a path under "/dev".
  if (!root.empty() && device.rfind(root + "/", 0) == 0) return Sanitized(device.substr(root.size() + 1));
  return Sanitized(device.substr(device.rfind('/') + 1));
}

}  // namespace shell
