#pragma once

#include <string>

#include "settings/device_table.h"

namespace shell {

// What norq.ini in the working directory says: the port number from
// [Value] Port= (default 2, COM2), and the device each port number opens,
// from the optional [Ports] section (COM1= ... COM4=).
struct PortSetting {
  static constexpr int kDefaultPort = 2;
  int port = kDefaultPort;
  DeviceTable devices;
  std::string file;     // where norq.ini was looked for; empty without a working directory
  bool read = false;    // it was there and was read
  std::string problem;  // why a norq.ini that is there could not be used
  std::string value;    // [Value] Port as written; empty when there is none
};

// norq.ini in the given directory; the current working directory when empty.
// Empty when the working directory cannot be found.
std::string SettingsFilePath(const std::string& directory = {});

// Reads the settings file; anything missing or unreadable gives the defaults.
// A file that is there but cannot be used (not a regular file, unreadable,
// too large), and a Port that cannot be read as a number, which gives COM2
// too, are said on standard error, with why, in one line that begins with
// the program's name.
PortSetting ReadPortSetting(const std::string& directory = {}, const std::string& program = "norq-demo");

// "Port=7 in /home/me/norq.ini is no port from 1 to 4" for a port number
// outside 1 to 4, for a line that goes on with what the program makes of it;
// empty for a port number from 1 to 4.
std::string PortOutOfRangeNote(const PortSetting& setting);

// Where norq.ini was looked for and what came of it, for a message about the
// port it chose: "settings from /home/me/norq.ini", or why COM2 was used.
std::string SettingsFileNote(const PortSetting& setting);

// What every program's help says of norq.ini: where it is, its two sections.
extern const char kNorqIniHelp[];

}  // namespace shell
