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
  std::string simulator;    // norq-reader-sim, for the frame-synchronisation table
  std::string demo;         // norq-demo, for the responsiveness table
  std::string read;         // norq-read, whose lines are timed
  std::string uiScript;     // ui_responsiveness.py, which measures it under Xvfb
  std::string stallScript;  // window_stalls.py, which reads the window held up
  double uiSeconds = 8;     // of pings, and of keys, in each reader mode
  int endeRuns = 5;         // clicks on "Ende" in each mode
  // Where not empty, only these tables, comma-separated: held, stays, stalls, load.
  std::string only;
  double stoppedSeconds = 60;  // the stall soak, the programs stopped at random
  double starvedSeconds = 60;  // and the programs starved
  int stallReaders = 6;        // norq-read in the stall soak, side by side
  double loadSeconds = 60;     // CPU and system calls behind each reader
  bool help = false;           // the help text is out: nothing to run
};

// Whether the table named (held, stays, stalls, load) is to be run.
bool Runs(const BenchOptions& options, const std::string& table);
// Whether the tables that --only cannot name are to be run.
bool RunsAll(const BenchOptions& options);

// Reads the command line into options, or prints the help text for --help
// (its defaults those options hold). Returns 0, or -1 with the reason in error.
int ParseBenchOptions(int argc, const char* const* argv, BenchOptions& options, std::string& error);

}  // namespace bench
