#pragma once

#include <cstdio>
#include <string>

#include "common/option_table.h"

// norq-read's command line: what it reads and how it writes it.
namespace shell {

constexpr int kRunReader = cli::kRunProgram;

struct ReadOptions {
  std::string device;       // the serial device; empty: the port from norq.ini
  bool json = false;        // one JSON object a line
  bool everyCycle = false;  // --all: a line for every poll's outcome
  long count = 0;           // end after this many lines; 0: no end
};

// Prints the help or the version to out, or what is wrong and the usage
// line to err, and returns the status to exit with; returns kRunReader,
// with options filled in, when the reader is to run.
int HandleReadCommandLine(int argc, const char* const* argv, ReadOptions& options, std::FILE* out, std::FILE* err);

const char* ReadUsageLine();
const char* ReadHelpText();

}  // namespace shell
