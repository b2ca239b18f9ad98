#include "settings/open_failure.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "transponder/printable_text.h"

namespace shell {

std::string PortName(int port) { return "COM" + std::to_string(port); }

std::string PortLabel(int port, const std::string& path) { return PortName(port) + " (" + path + ")"; }

namespace {

// The group Debian gives serial devices; its members may open them.
constexpr char kSerialGroup[] = "dialout";

}  // namespace

std::string JoinSerialGroupCommand() { return std::string("sudo usermod -aG ") + kSerialGroup + " $USER"; }

std::string GroupOfFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
  group entry{};
  group* found = nullptr;
  while (getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  return found != nullptr ? found->gr_name : std::string();
}

std::string FormatOpenFailure(const OpenFailure& failure, const std::vector<SerialDevice>& devices) {
  // The label and the reason hold names, shown with their control characters escaped.
  std::string report = failure.program + ": cannot open " + transponder::PrintableText(failure.label) + ": " +
                       transponder::PrintableText(failure.reason) + "\n";
  // Only a device of the serial group is opened by joining it; the rights of another are not the user's to change.
  if (failure.reason == std::strerror(EACCES) && failure.deviceGroup == kSerialGroup)
    report += failure.program + ": the device belongs to the group " + kSerialGroup + ": join it (" +
              JoinSerialGroupCommand() + "), then log out and in again\n";
  if (!failure.settings.empty()) report += failure.program + ": " + transponder::PrintableText(failure.settings) + "\n";
  return report + FormatSerialDeviceList(devices, failure.program, failure.use);
}

void ReportOpenFailure(const OpenFailure& failure, const std::string& lockDirectory) {
  // The text already ends in a newline, which fputs does not add.
  std::fputs(FormatOpenFailure(failure, PresentSerialDevices(lockDirectory)).c_str(), stderr);
}

}  // namespace shell
