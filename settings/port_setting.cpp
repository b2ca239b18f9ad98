#include "settings/port_setting.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/ini_file.h"
#include "transponder/checked_open.h"
#include "transponder/printable_text.h"

namespace shell {

const char kNorqIniHelp[] = R"(The port comes from norq.ini in the current working directory, which is only
read; without it, or with a value it cannot read, COM2 is used:
    [Value]
    Port=1                1 to 4: COM1 to COM4, /dev/ttyS0 to /dev/ttyS3
    [Ports]
    COM1=/dev/ttyUSB0     optional: another device for a port number
)";

namespace {

// A settings file is a handful of lines; anything this large is not one.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

// The whole file; false when there is none (problem empty) or it cannot be
// used, with problem saying why. What the name leads to is judged before it
// is opened: a device or FIFO of that name is never opened at all.
bool ReadRegularFile(const std::string& path, std::string& contents, std::string& problem) {
  contents.clear();
  problem.clear();
  struct stat info {};
  const int node = transponder::OpenForJudging(path, info);
  if (node < 0) {
    if (errno != ENOENT) problem = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode))
    problem = "not a regular file but " + transponder::FileKind(info.st_mode);
  else if (info.st_size > kMaxFileSize)
    problem = "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB";
  const int fd = problem.empty() ? transponder::OpenJudged(node, path, info, O_RDONLY | O_NONBLOCK | O_NOCTTY) : -1;
  if (problem.empty() && fd < 0) problem = std::strerror(errno);
  close(node);
  char buffer[8192];
  while (problem.empty()) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<size_t>(n));
      if (contents.size() > static_cast<size_t>(kMaxFileSize))
        problem = "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB";
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      problem = std::strerror(errno);
    }
  }
  if (fd >= 0) close(fd);
  if (!problem.empty()) contents.clear();
  return problem.empty();
}

// "Port=COM1 in /home/me/norq.ini cannot be read as a number, so COM2 is
// used", and what to write instead where the value shows what was meant.
std::string UnreadablePortNote(const std::string& value, const std::string& file) {
  std::string note = "Port=" + value + " in " + file + " cannot be read as a number, so COM" +
                     std::to_string(PortSetting::kDefaultPort) + " is used";
  int number = 0;
  if (strncasecmp(value.c_str(), "COM", 3) == 0 && TryStrToInt(value.substr(3), number))
    return note + "; for COM" + std::to_string(number) + " write Port=" + std::to_string(number);
  // "3 ; COM3": a number, then what was meant as a comment.
  const size_t comment = value.find(';');
  if (comment != std::string::npos && comment > 0 &&
      TryStrToInt(value.substr(0, value.find_last_not_of(" \t", comment - 1) + 1), number))
    return note + "; norq.ini has no comments at the end of a line: write Port=" + std::to_string(number) +
           " and the comment on a line of its own that begins with ;";
  return note + "; Port is a number, 1 to 4 for COM1 to COM4";
}

}  // namespace

std::string SettingsFilePath(const std::string& directory) {
  std::string base = directory;
  if (base.empty()) {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return {};  // the working directory has gone: no settings
    base = cwd;
    std::free(cwd);
  }
  if (base.back() != '/') base += '/';
  return base + "norq.ini";
}

PortSetting ReadPortSetting(const std::string& directory, const std::string& program) {
  PortSetting setting;
  setting.file = SettingsFilePath(directory);
  std::string contents;
  if (setting.file.empty()) return setting;
  if (!ReadRegularFile(setting.file, contents, setting.problem)) {
    // A missing file is the usual case; one that is there and cannot be used is a mistake to point out.
    if (!setting.problem.empty())
      std::fprintf(stderr, "%s: cannot read %s (%s); using COM%d\n", program.c_str(),
                   transponder::PrintableText(setting.file).c_str(),
                   transponder::PrintableText(setting.problem).c_str(), PortSetting::kDefaultPort);
    return setting;
  }
  setting.read = true;

  // Decoded once for the five keys it is asked for.
  const IniFile file(contents);
  setting.value = file.Value("Value", "Port").value_or("");
  if (!setting.value.empty() && !TryStrToInt(setting.value, setting.port))
    std::fprintf(stderr, "%s: %s\n", program.c_str(),
                 transponder::PrintableText(UnreadablePortNote(setting.value, setting.file)).c_str());
  for (int port = DeviceTable::kFirstPort; port <= DeviceTable::kLastPort; ++port) {
    const auto device = file.Value("Ports", "COM" + std::to_string(port));
    if (device) setting.devices.SetPath(port, *device);  // an empty value keeps the default
  }
  return setting;
}

std::string PortOutOfRangeNote(const PortSetting& setting) {
  if (DeviceTable::IsPortNumber(setting.port)) return {};
  return "Port=" + setting.value + " in " + setting.file + " is no port from 1 to 4";
}

std::string SettingsFileNote(const PortSetting& setting) {
  const std::string fallback = ", so COM" + std::to_string(PortSetting::kDefaultPort);
  if (setting.file.empty()) return "no working directory to read norq.ini from" + fallback;
  if (setting.read) return "settings from " + setting.file;
  if (!setting.problem.empty()) return setting.file + " cannot be read (" + setting.problem + ")" + fallback;
  return "no " + setting.file + " (norq.ini is read from the folder the program is started in)" + fallback;
}

}  // namespace shell
