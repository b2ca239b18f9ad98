#include "read/mqtt/mqtt_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "read/mqtt/reader_name.h"
#include "read/mqtt/usb_identity.h"

namespace shell {

namespace {

constexpr size_t kLongestPassword = 65535;  // what MQTT can carry

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first line of file, without its line end. 0; 1 for no password, when
// credential and the file is missing or its first line empty (the unit's
// fallback when a site has no password file is a single newline); else -1
// with the reason (never the contents).
int ReadPassword(const std::string& file, bool credential, std::string& password, std::string& error) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (credential && errno == ENOENT) return 1;
    error = "cannot read the password file " + file + ": " + std::strerror(errno);
    return -1;
  }
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while (text.size() <= kLongestPassword) {
    n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const int savedErrno = errno;
  close(fd);
  if (n < 0) {
    error = "cannot read the password file " + file + ": " + std::strerror(savedErrno);
    return -1;
  }
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() && credential) return 1;
  if (text.empty() || text.size() > kLongestPassword) {
    error = "the password file " + file + " holds no password on its first line";
    return -1;
  }
  password = text;
  return 0;
}

}  // namespace

MqttEnvironment MqttEnvironment::FromProcess() {
  return {Environment("CREDENTIALS_DIRECTORY"), Environment("STATE_DIRECTORY"), Environment("XDG_STATE_HOME"),
          Environment("HOME")};
}

int PrepareMqtt(const ReadOptions& options, const std::string& devicePath, const MqttEnvironment& environment,
                MqttSettings& settings, std::string& spoolDir, std::string& error) {
  settings = {};
  settings.url = options.mqttUrl;
  settings.caFile = options.mqttCa;
  settings.discovery = options.haDiscovery;
  settings.discoveryPrefix = options.haDiscoveryPrefix;
  settings.version = NORQ_VERSION;
  settings.freshMs = options.freshSeconds * 1000;
  settings.keepAliveSeconds = static_cast<int>(options.keepAliveSeconds);
  const UsbIdentity usb = FindUsbIdentity(devicePath, environment.sysRoot);
  settings.manufacturer = usb.manufacturer;
  settings.model = usb.product;
  settings.serialNumber = usb.serial;

  settings.name = options.name.empty() ? DefaultReaderName(devicePath) : options.name;
  if (!IsReaderName(settings.name)) {
    error = "the device " + devicePath + " gives no name for the broker; give --name NAME";
    return -1;
  }
  settings.base = options.mqttUrl.base.empty() ? "norq/" + settings.name : options.mqttUrl.base;

  if (!options.mqttPasswordFile.empty()) {
    if (ReadPassword(options.mqttPasswordFile, false, settings.password, error) != 0) return -1;
  } else if (!environment.credentialsDirectory.empty()) {
    const int found = ReadPassword(environment.credentialsDirectory + "/mqtt-password", true, settings.password, error);
    if (found < 0) return -1;
    if (found == 0 && options.mqttUrl.user.empty()) {
      error = "the credential mqtt-password is a password without a user name: give mqtt://USER@HOST in --mqtt";
      return -1;
    }
  }

  if (!options.spool.empty()) {
    spoolDir = options.spool;
  } else if (!environment.stateDirectory.empty()) {
    // systemd lists one directory for each StateDirectory= entry; the unit has one.
    spoolDir = environment.stateDirectory.substr(0, environment.stateDirectory.find(':'));
  } else if (!environment.xdgStateHome.empty() && environment.xdgStateHome[0] == '/') {
    spoolDir = environment.xdgStateHome + "/norq-read/" + settings.name;
  } else if (!environment.home.empty() && environment.home[0] == '/') {
    spoolDir = environment.home + "/.local/state/norq-read/" + settings.name;
  } else {
    error = "no directory for the spool: neither STATE_DIRECTORY nor HOME is set; give --spool DIR";
    return -1;
  }
  return 0;
}

}  // namespace shell
