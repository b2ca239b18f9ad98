#pragma once

#include <cstdio>
#include <string>

#include "common/option_table.h"
#include "sim/player.h"
#include "sim/scenario.h"

namespace reader_sim {

struct SimOptions {
  Scenario scenario;
  PlaySettings play;
  std::string linkPath;   // empty: no link
  std::string tracePath;  // empty: no trace
};

constexpr int kRunSimulator = cli::kRunProgram;

// The simulator's whole command line: prints the help or the version to
// out, or what is wrong and the usage line to err, and returns the status to
// exit with; returns kRunSimulator, with options filled in, when it is to run.
int HandleSimCommandLine(int argc, const char* const* argv, SimOptions& options, std::FILE* out, std::FILE* err);

const char* SimUsageLine();
const char* SimHelpText();

}  // namespace reader_sim
