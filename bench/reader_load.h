#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

// What listening to one reader costs a program: its CPU time (user and
// system, every thread, from /proc) over wall time in % of one core, and its
// system calls a second, counted by perf stat on the kernel's syscall
// tracepoints over the same time.
struct LoadRow {
  std::string program;  // norq-read, norq-demo
  std::string reader;   // the simulator's arguments, described
  int periodMs = 0;     // 0: a silent reader
  double cpuPct = -1;
  double callsPerSecond = -1;
  std::vector<std::pair<std::string, double>> calls;  // a second, by name, most first
};

struct LoadFigures {
  double seconds = 0;
  std::vector<LoadRow> rows;
  std::vector<std::string> errors;
};

// norq-read behind a reader repeating its frame every 45 ms, at most this
// much of a core.
constexpr double kReadCpuPerReaderMaxPct = 0.2;

// norq-read and norq-demo (on an Xvfb of its own), each behind a silent
// reader and readers repeating a card every 45 and 300 ms, all side by side
// for seconds.
LoadFigures MeasureReaderLoad(const std::string& simulatorPath, const std::string& readPath,
                              const std::string& demoPath, double seconds);

std::string LoadTableText(const LoadFigures& figures);
// norq-read behind the 45 ms reader is within kReadCpuPerReaderMaxPct.
bool LoadRowsMet(const LoadFigures& figures);

}  // namespace bench
