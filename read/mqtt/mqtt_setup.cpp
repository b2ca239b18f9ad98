#include "read/mqtt/mqtt_setup.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "read/mqtt/judged_file.h"
#include "read/mqtt/reader_name.h"
#include "read/mqtt/usb_identity.h"
#include "transponder/checked_open.h"

namespace shell {

namespace {

constexpr size_t kLongestPassword = 65535;  // what MQTT can carry
constexpr size_t kLargestKeyFile = 1024 * 1024;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first line of file, without its line end. 0; 1 for no password, when
// credential and the file is missing or its first line empty (the unit's
// fallback when a site has no password file is a single newline); else -1
// with the reason (never the contents). Anything but a regular file is
// refused unopened: a FIFO would hold the open for ever. A file its group or
// others may read is taken, with a warning.
int ReadPassword(const std::string& file, bool credential, std::string& password, std::string& error,
                 std::vector<std::string>& warnings) {
  // Before the first byte of it is in memory: a core file, or another
  // process of the same user through /proc or ptrace, would show it.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct stat info {};
  const int node = transponder::OpenForJudging(file, info);
  if (node < 0) {
    if (credential && errno == ENOENT) return 1;
    error = "cannot read the password file " + file + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    close(node);
    error = "the password file " + file + " is " + transponder::FileKind(info.st_mode) + ", not a regular file";
    return -1;
  }
  const int fd = transponder::OpenJudged(node, file, info, O_RDONLY);
  const int openErrno = errno;
  close(node);
  if (fd < 0) {
    error = "cannot read the password file " + file + ": " + std::strerror(openErrno);
    return -1;
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    warnings.push_back("the password file " + file + " can be read by others than its owner (mode " + mode +
                       "); chmod go-rwx " + file);
  }
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while (text.size() <= kLongestPassword && text.find('\n') == std::string::npos) {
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
  if (text.size() > kLongestPassword) {
    error = "the first line of the password file " + file + " is longer than " + std::to_string(kLongestPassword) +
            " bytes, the longest password MQTT carries";
    return -1;
  }
  if (text.empty() && credential) return 1;
  if (text.empty()) {
    error = "the password file " + file + " holds no password on its first line";
    return -1;
  }
  password = text;
  return 0;
}

// The client certificate's key, by the password file's rules: the file is
// only looked at here (the TLS set-up reads it for each connection), a
// warning for one that others may read. 0; 1 for none, when credential and
// the file is missing or blank (the unit's fallback); else -1 with the
// reason.
int CheckKeyFile(const std::string& file, bool credential, std::string& error, std::vector<std::string>& warnings) {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::string key;
  mode_t mode = 0;
  if (ReadJudgedFile(file, credential ? "the credential" : "the key file", kLargestKeyFile, key, mode, error) != 0) {
    if (credential && errno == ENOENT) return 1;
    return -1;
  }
  const bool blank = key.find_first_not_of(" \t\r\n") == std::string::npos;
  explicit_bzero(key.data(), key.size());
  if (blank) {
    if (credential) return 1;
    error = "the key file " + file + " is empty";
    return -1;
  }
  if ((mode & (S_IRGRP | S_IROTH)) != 0) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    warnings.push_back("the key file " + file + " can be read by others than its owner (mode " + text +
                       "); chmod go-rwx " + file);
  }
  return 0;
}

}  // namespace

MqttEnvironment MqttEnvironment::FromProcess() {
  return {Environment("CREDENTIALS_DIRECTORY"), Environment("STATE_DIRECTORY"), Environment("XDG_STATE_HOME"),
          Environment("HOME")};
}

int PrepareMqtt(const ReadOptions& options, const std::string& devicePath, const MqttEnvironment& environment,
                MqttSettings& settings, std::string& spoolDir, std::string& error, std::vector<std::string>& warnings) {
  settings = {};
  settings.url = options.mqttUrl;
  settings.caFile = options.mqttCa;
  // libmosquitto opens it as it is set up, and a FIFO would hold that open for ever.
  struct stat ca {};
  if (!options.mqttCa.empty() && stat(options.mqttCa.c_str(), &ca) == 0 && !S_ISREG(ca.st_mode)) {
    error =
        "the CA certificate " + options.mqttCa + " is " + transponder::FileKind(ca.st_mode) + ", not a regular file";
    return -1;
  }
  settings.discovery = options.haDiscovery;
  settings.discoveryPrefix = options.haDiscoveryPrefix;
  settings.version = NORQ_VERSION;
  settings.freshMs = options.freshSeconds * 1000;
  settings.keepAliveSeconds = static_cast<int>(options.keepAliveSeconds);
  settings.healthMs = options.healthSeconds * 1000;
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
    if (ReadPassword(options.mqttPasswordFile, false, settings.password, error, warnings) != 0) return -1;
  } else if (!environment.credentialsDirectory.empty()) {
    const int found =
        ReadPassword(environment.credentialsDirectory + "/mqtt-password", true, settings.password, error, warnings);
    if (found < 0) return -1;
    if (found == 0 && options.mqttUrl.user.empty()) {
      error = "the credential mqtt-password is a password without a user name: give mqtt://USER@HOST in --mqtt";
      return -1;
    }
  }

  // The client certificate's key: --mqtt-key, else the unit's credential.
  settings.certFile = options.mqttCert;
  if (!options.mqttKey.empty()) {
    if (CheckKeyFile(options.mqttKey, false, error, warnings) != 0) return -1;
    settings.keyFile = options.mqttKey;
  } else if (!environment.credentialsDirectory.empty()) {
    const std::string credential = environment.credentialsDirectory + "/mqtt-key";
    const int found = CheckKeyFile(credential, true, error, warnings);
    if (found < 0) return -1;
    if (found == 0 && (options.mqttCert.empty() || !options.mqttUrl.tls)) {
      error = "the credential mqtt-key is a key without a certificate: give --mqtt-cert FILE and an mqtts:// URL";
      return -1;
    }
    if (found == 0) settings.keyFile = credential;
  }
  if (!settings.certFile.empty() && settings.keyFile.empty()) {
    error = "the certificate " + settings.certFile +
            " needs its key: --mqtt-key FILE, or for the unit /etc/norq-read/INSTANCE.key";
    return -1;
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
