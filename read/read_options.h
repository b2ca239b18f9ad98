#pragma once

#include <cstdio>
#include <string>

#include "common/option_table.h"
#include "read/mqtt/mqtt_url.h"

// norq-read's command line: what it reads and how it writes it.
namespace shell {

constexpr int kRunReader = cli::kRunProgram;

struct ReadOptions {
  std::string device;       // the serial device; empty: the port from norq.ini
  bool json = false;        // one JSON object a line
  bool everyCycle = false;  // --all: a line for every poll's outcome
  long count = 0;           // end after this many lines; 0: no end
  bool leaveLines = false;  // --left: a line too when the card has left the field

  // The broker, with --mqtt; the rest needs it.
  bool mqtt = false;
  MqttUrl mqttUrl;
  std::string mqttCa;            // mqtts:// only; empty: the system's CA store
  std::string mqttCert;          // mqtts:// only: a client certificate; empty: none
  std::string mqttKey;           // its key; empty: the unit's credential, if any
  std::string mqttPasswordFile;  // empty: the unit's credential, if any
  std::string name;              // empty: the device's own
  std::string spool;             // empty: $STATE_DIRECTORY, else the user's state directory
  bool haDiscovery = false;
  std::string haDiscoveryPrefix = "homeassistant";
  long freshSeconds = 5;       // a card later than this at the broker is no fresh scan
  long keepAliveSeconds = 20;  // a link that stops answering is noticed within this
  long healthSeconds = 60;     // BASE/health this often; 0: none
};

// Prints the help or the version to out, or what is wrong and the usage
// line to err, and returns the status to exit with; returns kRunReader,
// with options filled in, when the reader is to run.
int HandleReadCommandLine(int argc, const char* const* argv, ReadOptions& options, std::FILE* out, std::FILE* err);

const char* ReadUsageLine();
const char* ReadHelpText();

}  // namespace shell
