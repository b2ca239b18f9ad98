#pragma once

#include <string>

#include "player.h"
#include "scenario.h"

namespace reader_sim {

struct SimOptions {
  Scenario scenario;
  PlaySettings play;
  std::string linkPath;  // empty: no link
  bool help = false;
  bool version = false;
};

// The simulator's arguments: 0 with options filled in, or -1 with a
// one-line reason in error.
int ParseCommandLine(int argc, const char* const* argv, SimOptions& options, std::string& error);

const char* UsageLine();
const char* HelpText();

}  // namespace reader_sim
