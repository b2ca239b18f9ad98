#pragma once

#include <cstdio>

#include "common/option_table.h"

// norq-demo's command line. Everything it takes is answered here, before Qt
// starts, so --help and --version work without a display. The settings come
// from norq.ini alone; the command line only asks about the program.
namespace shell {

constexpr int kRunWindow = cli::kRunProgram;

// Prints the help or the version to out, or what is wrong and the usage
// line to err, and returns the status to exit with; returns kRunWindow when
// the window is to start (no arguments, or a session manager's -session ID,
// which Qt reads itself).
int HandleDemoCommandLine(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

const char* DemoUsageLine();
const char* DemoHelpText();

}  // namespace shell
