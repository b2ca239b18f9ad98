#pragma once

#include <functional>
#include <optional>
#include <string>

#include "device_table.h"

namespace shell {

// What norq.ini in the working directory says: the port number from
// [Value] Port= (default 2, COM2), and the device each port number opens,
// from the optional [Ports] section (COM1= ... COM4=).
struct PortSetting {
  static constexpr int kDefaultPort = 2;
  int port = kDefaultPort;
  transponder::DeviceTable devices;
};

// The file's text as the reading sees it: without a UTF-8 byte-order mark,
// and as UTF-8 when a UTF-16 byte-order mark (LE or BE) opens the file.
std::string IniText(const std::string& fileContents);

// The value of key in section, read by the rules of Windows initialisation
// files (text as IniText gives it, LF, CR LF or a lone CR ending a line,
// names without regard to case, first section and first key win, no
// end-of-line comments, enclosing quotes dropped, at most 2047 characters);
// nullopt when the section, the key or its value is missing.
std::optional<std::string> ReadIniValue(const std::string& contents, const std::string& section,
                                        const std::string& key);

// A whole number by the Windows/Delphi rules ("0x1F", "$1F", " -12"), or
// fallback when the text is not one.
int StrToIntDef(const std::string& text, int fallback);

// norq.ini in the given directory; the current working directory when empty.
// Empty when the working directory cannot be found.
std::string SettingsFilePath(const std::string& directory = {});

// Reads the settings file; anything missing or unreadable gives the defaults.
// A file that is there but cannot be used (not a regular file, unreadable,
// too large) is named on standard error, with why, in one line.
PortSetting ReadPortSetting(const std::string& directory = {});

// The start-up error message, UTF-8, with its lone carriage return.
std::string OpenErrorMessage(int port);

struct StartupActions {
  std::function<int(int port)> openPort;                    // 0 or -1
  std::function<void(const std::string&)> showInformation;  // modal, returns when dismissed
  std::function<void()> closeWindow;
};

// Opens the configured port when the number is 1..4; on failure shows the
// error message and closes the window. Out of range: does nothing.
void RunStartupSequence(int port, const StartupActions& actions);

}  // namespace shell
