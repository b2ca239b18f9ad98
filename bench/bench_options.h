#pragma once

#include <string>

namespace bench {

struct BenchOptions {
  int frames = 300;
  int pyserialFrames = 30;
  int readFrames = 100;  // through norq-read's lines on a pipe
  int silentReads = 7;
  double idleSeconds = 10;
  double soakMinutes = 0;  // 0: no soak
  std::string python = "/usr/bin/python3";
  std::string pyserialScript;
  std::string simulator;  // norq-reader-sim, for the frame-synchronisation table
  std::string demo;       // norq-demo, for the responsiveness table
  std::string read;       // norq-read, whose lines are timed
  std::string uiScript;   // ui_responsiveness.py, which measures it under Xvfb
  double uiSeconds = 8;   // of pings, and of keys, in each reader mode
  int endeRuns = 5;       // clicks on "Ende" in each mode
  bool heldOnly = false;  // the held-card table alone
  bool help = false;      // the help text is out: nothing to run
};

// Reads the command line into options, or prints the help text for --help
// (its defaults those options hold). Returns 0, or -1 with the reason in error.
int ParseBenchOptions(int argc, const char* const* argv, BenchOptions& options, std::string& error);

}  // namespace bench
