#pragma once

#include <string>
#include <vector>

#include "read/mqtt/mqtt_settings.h"
#include "read/read_options.h"

// What norq-read's command line and its environment make of the broker's
// settings: the password, the reader's name, the topics, the spool.
namespace shell {

// The environment as far as it matters here, so a test can hand in its own.
struct MqttEnvironment {
  std::string credentialsDirectory;  // $CREDENTIALS_DIRECTORY
  std::string stateDirectory;        // $STATE_DIRECTORY
  std::string xdgStateHome;          // $XDG_STATE_HOME
  std::string home;                  // $HOME
  std::string sysRoot = "/sys";      // where a USB adapter says what it is
  static MqttEnvironment FromProcess();
};

// settings and spoolDir from options for the device at devicePath (which
// also says what the device is, when it is a USB adapter). The
// password comes from --mqtt-password-file, else from the credential
// mqtt-password when the unit hands one in; it is never part of a message,
// and from its reading on the process may not be dumped (no core file, no
// look into its memory by another process of the user). 0, or -1 with the
// reason in error; warnings gets a line for a password file that others than
// its owner may read.
int PrepareMqtt(const ReadOptions& options, const std::string& devicePath, const MqttEnvironment& environment,
                MqttSettings& settings, std::string& spoolDir, std::string& error, std::vector<std::string>& warnings);

}  // namespace shell
