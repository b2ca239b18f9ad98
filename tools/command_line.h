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

// The simulator's arguments.
class CommandLine {
 public:
  // Returns 0 with options filled in, or -1 with a one-line reason in error.
  static int Parse(int argc, const char* const* argv, SimOptions& options, std::string& error);

  static const char* UsageLine();
  static const char* HelpText();
};

}  // namespace reader_sim
