/*
 * Measures how reliably a card held on a repeating reader is shown, through the poll cycle and
 * through norq-read. Each pattern and period makes one row; the calling thread has the poll runs
 * played side by side while one thread per row counts norq-read's lines. After the joins, the two
 * phases of a row are summed and the failures collected. The table and the pass check then judge
 * the finished rows by the same conditions.
 */
#include "bench/held_card.h"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "linekit/frame_sync.h"
#include "linekit/line_clock.h"
#include "linekit/sim_process.h"

namespace bench {

namespace {

constexpr int kHeldMs = 10000;
constexpr int kJitterMs = 3;
// The same data twice: as the simulator takes it and as norq-read prints it, so a change to one
// needs the other.
const char* const kData = "12:34:56:78:9A";
const char* const kShown = "12 34 56 78 9A";

const std::vector<int>& Periods() {
  static const std::vector<int> periods = {45, 60, 80, 100, 120, 150, 200, 300};
  return periods;
}

std::vector<linekit::ReaderPattern> Patterns() { return {{"whole frames", 0, 0, 0}, {"16 ms packets", 0, 0, 16}}; }

// norq-read against a simulator that plays the card for kHeldMs: the lines
// that show it, or -1 with why in error.
int CountLines(const std::string& simulatorPath, const std::string& readPath, const linekit::ReaderPattern& pattern,
               int periodMs, std::string& error) {
  // The added frame closes the last interval: at 45 ms, 10000 / 45 + 1 gives 223 frames spanning
  // 222 * 45 = 9990 ms.
  std::vector<std::string> args = {"--mode",     "valid",
                                   "--data",     kData,
                                   "--interval", std::to_string(periodMs),
                                   "--jitter",   std::to_string(kJitterMs),
                                   "--count",    std::to_string(kHeldMs / periodMs + 1)};
  if (pattern.packetMs > 0) args.insert(args.end(), {"--packet", std::to_string(pattern.packetMs)});
  linekit::SimProcess sim;
  if (sim.Start(simulatorPath, args) != 0) {
    error = "cannot start " + simulatorPath;
    return -1;
  }
  const std::string device = sim.ReadFirstLine(5000);
  if (device.empty()) {
    error = "no device from the simulator: " + sim.StderrText();
    return -1;
  }
  linekit::SimProcess program;
  if (program.Start(readPath, {"--device", device}) != 0) {
    error = "cannot start " + readPath;
    return -1;
  }
  // norq-read runs on until the simulator has finished or 15 s have passed, and 300 ms more for a
  // last line, before it is told to stop.
  sim.WaitExit(kHeldMs + 5000);
  linekit::SleepMs(300);
  program.Signal(SIGTERM);
  if (program.WaitExit(3000) != 0) {
    error = "norq-read did not end cleanly: " + program.StderrText();
    return -1;
  }
  int lines = 0;
  std::istringstream out(program.StdoutText());
  for (std::string line; std::getline(out, line);) {
    // The time stamp has 29 characters and a blank follows, so the data starts at 30. The length
    // check comes first because substr throws on a start past the end.
    if (line.size() <= 30 || line.substr(30) != kShown) {
      error = "a line with other data: " + line;
      return -1;
    }
    ++lines;
  }
  return lines;
}

}  // namespace

HeldCardFigures MeasureHeldCard(const std::string& simulatorPath, const std::string& readPath) {
  HeldCardFigures figures;
  std::vector<linekit::SyncRun> runs;
  for (const linekit::ReaderPattern& pattern : Patterns())
    for (int period : Periods()) {
      HeldCardRow row;
      row.pattern = pattern.name;
      row.periodMs = period;
      figures.rows.push_back(row);
      for (int phase : {0, 110}) runs.push_back({pattern, period, kHeldMs / period + 1, phase, kJitterMs});
    }

  // norq-read's runs go on beside the polls'.
  std::vector<std::string> lineErrors(figures.rows.size());
  // Both vectors have their full size before the threads start, and each thread writes only its
  // own row's lines and its own error text, so they need no lock.
  std::vector<std::thread> readers;
  for (size_t i = 0; i < figures.rows.size(); ++i)
    readers.emplace_back([&, i] {
      // Rows stand pattern by pattern, eight periods each: row 9 gives 9 / 8 = 1, the packet
      // pattern. The copy is needed as Patterns() returns a temporary.
      const linekit::ReaderPattern pattern = Patterns()[i / Periods().size()];
      figures.rows[i].lines = CountLines(simulatorPath, readPath, pattern, figures.rows[i].periodMs, lineErrors[i]);
    });
  const std::vector<linekit::SyncResult> results = linekit::RunSideBySide(simulatorPath, runs);
  for (std::thread& reader : readers) reader.join();

  for (const linekit::SyncResult& r : results) {
    if (!r.error.empty()) figures.errors.push_back(r.Name() + ": " + r.error);
    for (HeldCardRow& row : figures.rows) {
      if (row.pattern != r.run.pattern.name || row.periodMs != r.run.intervalMs) continue;
      // Polls that start at or after the last but one frame are left out of the share, since the
      // card is about to go: at 200 ms, 51 frames give (51 - 2) * 200 = 9800 ms.
      const double lastFrame = static_cast<double>(r.run.frames - 2) * r.run.intervalMs;
      for (const linekit::SyncPoll& poll : r.polls) {
        if (poll.outcome == 'X') ++row.other;
        if (poll.startMs < 0 || poll.startMs >= lastFrame) continue;
        ++row.polls;
        if (poll.outcome == 'O') ++row.shown;
      }
      if (row.problem.empty() && !r.brokenRules.empty()) row.problem = "broke: " + r.brokenRules.front();
      if (row.problem.empty() && r.shownOther > 0) row.problem = "cycles " + r.story;
    }
  }
  for (size_t i = 0; i < figures.rows.size(); ++i)
    if (!lineErrors[i].empty())
      figures.errors.push_back(figures.rows[i].pattern + " every " + std::to_string(figures.rows[i].periodMs) +
                               " ms, norq-read: " + lineErrors[i]);
  return figures;
}

std::string HeldCardTableText(const HeldCardFigures& figures) {
  std::string text;
  char line[256];
  const char* format = "%-16s  %5s  %-24s  %5s  %-20s  %s\n";
  std::snprintf(line, sizeof line, format, "held card", "every", "polls showing it", "other", "norq-read lines, 10 s",
                "result");
  text += line;
  std::snprintf(line, sizeof line, format, std::string(16, '-').c_str(), "-----", std::string(24, '-').c_str(), "-----",
                std::string(20, '-').c_str(), "------");
  text += line;
  for (const HeldCardRow& row : figures.rows) {
    char share[64];
    std::snprintf(share, sizeof share, "%.1f %% (%d of %d)", row.ShownPct(), row.shown, row.polls);
    // HeldCardRowsMet() judges by the same conditions, so both must change together. A row without
    // a line count, shown as a dash, is missed too.
    const bool met = row.polls > 0 && row.ShownPct() >= kHeldShownMinPct && row.other == 0 && row.lines == 1;
    std::snprintf(line, sizeof line, "%-16s  %5d  %-24s  %5d  %-20s  %s\n", row.pattern.c_str(), row.periodMs, share,
                  row.other, row.lines < 0 ? "-" : std::to_string(row.lines).c_str(), met ? "ok" : "MISSED");
    text += line;
    if (!row.problem.empty()) text += "    " + row.problem + "\n";
  }
  return text;
}

bool HeldCardRowsMet(const HeldCardFigures& figures) {
  // No rows or a failed run is a failure, even if the rows that exist look good.
  if (!figures.errors.empty() || figures.rows.empty()) return false;
  for (const HeldCardRow& row : figures.rows)
    if (row.polls == 0 || row.ShownPct() < kHeldShownMinPct || row.other > 0 || row.lines != 1) return false;
  return true;
}

}  // namespace bench
