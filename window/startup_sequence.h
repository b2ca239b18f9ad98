#pragma once

#include <functional>
#include <string>

namespace shell {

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
