/*
 * Measures the CPU share and system call rate of norq-read and norq-demo, each program run against
 * a simulator of its own. MeasureReaderLoad starts the pairs, lets them settle, then runs one perf
 * per program over overlapping windows and gathers figures and errors. A pair that fails carries
 * its error along while the others are still measured. LoadTableText prints the rows, and
 * LoadRowsMet gives the verdict on the one case with a limit.
 */
#include "bench/reader_load.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "bench/column_table.h"
#include "linekit/line_clock.h"
#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"

namespace bench {

namespace {

const char* const kPerf = "/usr/bin/perf";
const char* const kXvfb = "/usr/bin/Xvfb";
const char* const kEnv = "/usr/bin/env";
// Past the programs' start-up: the window up, the line open.
constexpr int kSettleMs = 3000;
// Only these calls get a rate of their own; others count in the total alone.
const char* const kCalls[] = {"ppoll",   "poll",    "read",  "write",           "writev",
                              "recvmsg", "sendmsg", "ioctl", "clock_nanosleep", "nanosleep"};

// A program behind a simulator of its own, with perf counting its calls.
struct Listener {
  // Members are destroyed last to first, so perf and the program go before the directory and the
  // simulator they use.
  LoadRow row;
  linekit::SimProcess sim;
  linekit::TempDir work;
  linekit::SimProcess program;
  linekit::SimProcess perf;
  std::string perfOutput;
  double cpuBegin = -1;
  double wallBeginMs = 0;
  std::string error;
};

std::vector<std::string> PerfArgs(pid_t pid, double seconds, const std::string& output) {
  std::string events = "raw_syscalls:sys_enter";
  for (const char* call : kCalls) events += std::string(",syscalls:sys_enter_") + call;
  // perf attaches to pid and counts for as long as the sleep runs, which sets the length of the
  // measurement.
  return {
      "stat", "-x", ",", "-o", output, "-e", events, "-p", std::to_string(pid), "--", "sleep", std::to_string(seconds)};
}

// perf stat -x , lines: "COUNT,,EVENT,..." ("<not counted>" for none).
void ReadPerf(const std::string& path, double seconds, LoadRow& row) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string count, unit, event;
    if (!std::getline(fields, count, ',') || !std::getline(fields, unit, ',') || !std::getline(fields, event, ','))
      continue;
    // 1200 counts over 60 s give 20 a second; a count in angle brackets becomes 0.
    const double perSecond = count.empty() || count[0] == '<' ? 0 : std::stod(count) / seconds;
    if (event == "raw_syscalls:sys_enter") {
      row.callsPerSecond = perSecond;
    } else if (event.rfind("syscalls:sys_enter_", 0) == 0 && perSecond > 0) {
      // 19 is the length of the prefix syscalls:sys_enter_, which leaves the bare name, such as
      // ppoll.
      row.calls.push_back({event.substr(19), perSecond});
    }
  }
  // Busiest first, as LoadTableText names only the first four.
  std::sort(row.calls.begin(), row.calls.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

}  // namespace

LoadFigures MeasureReaderLoad(const std::string& simulatorPath, const std::string& readPath,
                              const std::string& demoPath, double seconds) {
  LoadFigures figures;
  figures.seconds = seconds;
  linekit::SimProcess xvfb;
  std::string display;
  // With -displayfd 1 Xvfb picks a free display and prints its number on stdout. Without a display
  // the norq-demo rows are left out, norq-read is still measured, and the error makes LoadRowsMet
  // false.
  if (xvfb.Start(kXvfb, {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}) == 0)
    display = xvfb.ReadFirstLine(20000);
  if (display.empty()) figures.errors.push_back("Xvfb did not start: " + xvfb.StderrText());

  const std::vector<std::pair<std::string, int>> readers = {{"silent", 0}, {"every 45 ms", 45}, {"every 300 ms", 300}};
  std::vector<std::unique_ptr<Listener>> listeners;
  for (const std::string program : {"norq-read", "norq-demo"})
    for (const auto& [reader, period] : readers) {
      if (program == "norq-demo" && display.empty()) continue;
      listeners.push_back(std::make_unique<Listener>());
      Listener& l = *listeners.back();
      l.row.program = program;
      l.row.reader = reader;
      l.row.periodMs = period;
      const std::vector<std::string> simArgs =
          period == 0 ? std::vector<std::string>{"--mode", "silence"}
                      : std::vector<std::string>{"--mode", "valid", "--interval", std::to_string(period)};
      const std::string device = l.sim.Start(simulatorPath, simArgs) == 0 ? l.sim.ReadFirstLine(20000) : "";
      if (device.empty()) {
        l.error = "no device from the simulator";
        continue;
      }
      int started = -1;
      if (program == "norq-read") {
        started = l.program.Start(readPath, {"--device", device});
      } else {
        // COM2 matches Port=2 and names the simulator's device. env replaces itself with the
        // program it runs, so the pid that perf attaches to is norq-demo's own.
        std::ofstream(l.work.Path() + "/norq.ini") << "[Value]\nPort=2\n[Ports]\nCOM2=" << device << "\n";
        // The window alone: no accessibility bus.
        started = l.program.Start(kEnv,
                                  {"-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "WAYLAND_DISPLAY", "DISPLAY=:" + display,
                                   "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + l.work.Path(), demoPath},
                                  l.work.Path());
      }
      if (started != 0) l.error = "cannot start " + program;
    }
  // One wait serves all, since the programs are already running side by side.
  linekit::SleepMs(kSettleMs);
  for (auto& l : listeners) {
    if (!l->error.empty()) continue;
    if (!l->program.Running()) {
      l->error = "it ended at its start: " + l->program.StderrText();
      continue;
    }
    l->perfOutput = l->work.Path() + "/perf.csv";
    l->cpuBegin = l->program.CpuSeconds();
    l->wallBeginMs = linekit::MonotonicMs();
    if (l->perf.Start(kPerf, PerfArgs(l->program.Pid(), seconds, l->perfOutput)) != 0) l->error = "cannot run perf";
  }
  // The perf runs overlap, so the first wait takes about the whole time and the later ones little
  // more.
  for (auto& l : listeners) {
    if (!l->error.empty()) continue;
    const int perfStatus = l->perf.WaitExit(static_cast<int>(seconds * 1000) + 30000);
    const double cpuEnd = l->program.CpuSeconds();
    // The CPU readings lie a little further apart than perf's own window, so their difference is
    // divided by measured wall time and not by seconds: 0.03 s over 60 s is 0.05 %.
    const double wallSeconds = (linekit::MonotonicMs() - l->wallBeginMs) / 1000.0;
    if (perfStatus != 0) {
      l->error = "perf stat failed: " + l->perf.StderrText();
      continue;
    }
    if (l->cpuBegin < 0 || cpuEnd < 0) {
      l->error = "its CPU time cannot be read";
      continue;
    }
    l->row.cpuPct = 100.0 * (cpuEnd - l->cpuBegin) / wallSeconds;
    ReadPerf(l->perfOutput, seconds, l->row);
  }
  for (auto& l : listeners) {
    if (!l->error.empty()) figures.errors.push_back(l->row.program + ", " + l->row.reader + ": " + l->error);
    figures.rows.push_back(l->row);
  }
  return figures;
}

std::string LoadTableText(const LoadFigures& figures) {
  char title[64];
  std::snprintf(title, sizeof title, "reader load, %.0f s", figures.seconds);
  using Align = ColumnTable::Align;
  ColumnTable table({{title, 26, Align::kLeft},
                     {"CPU %", 9, Align::kRight},
                     {"calls/s", 9, Align::kRight},
                     {"of them a second", 40, Align::kLeft},
                     {"result", 0, Align::kLeft}});
  for (const LoadRow& row : figures.rows) {
    char cpu[32], calls[32];
    std::snprintf(cpu, sizeof cpu, "%.3f", row.cpuPct);
    std::snprintf(calls, sizeof calls, "%.1f", row.callsPerSecond);
    std::string named;
    for (size_t i = 0; i < row.calls.size() && i < 4; ++i) {
      char one[48];
      std::snprintf(one, sizeof one, "%s%s %.1f", i ? ", " : "", row.calls[i].first.c_str(), row.calls[i].second);
      named += one;
    }
    const bool checked = row.program == "norq-read" && row.periodMs == 45;
    // A figure exactly at the limit passes; a negative one, shown as a dash, counts as missed.
    // LoadRowsMet repeats this test, so change both together.
    const char* result = !checked ? "" : row.cpuPct >= 0 && row.cpuPct <= kReadCpuPerReaderMaxPct ? "ok" : "MISSED";
    table.AddRow({row.program + ", " + row.reader, row.cpuPct < 0 ? "-" : cpu, row.callsPerSecond < 0 ? "-" : calls,
                  named, result});
  }
  return table.Text();
}

bool LoadRowsMet(const LoadFigures& figures) {
  // Stays false when no row of the checked kind exists, so an empty result does not pass.
  bool checked = false;
  for (const LoadRow& row : figures.rows)
    if (row.program == "norq-read" && row.periodMs == 45) {
      checked = true;
      if (row.cpuPct < 0 || row.cpuPct > kReadCpuPerReaderMaxPct) return false;
    }
  // An error from any listener fails the run, so this can be false while the table says ok.
  return checked && figures.errors.empty();
}

}  // namespace bench
