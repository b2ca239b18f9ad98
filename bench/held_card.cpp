#include "bench/held_card.h"

#include <signal.h>

#include <cstdio>
#include <thread>

#include "bench/column_table.h"
#include "bench/read_lines.h"
#include "bench/start_simulator.h"
#include "linekit/frame_sync.h"
#include "linekit/line_clock.h"
#include "linekit/sim_process.h"

namespace bench {

namespace {

constexpr int kHeldMs = 10000;
// Behind a reader about once a second a stay of 10 s has too few frames.
constexpr int kSlowHeldMs = 12000;
constexpr int kFastJitterMs = 3;
const char* const kData = "12:34:56:78:9A";
const char* const kShown = "12 34 56 78 9A";
// Silence before the card: norq-read holds the line by then.
constexpr int kLeadInMs = 1000;
constexpr int kTickMs = 200;

HeldCardRow Row(const std::string& pattern, int periodMs, int jitterMs, int heldMs) {
  HeldCardRow row;
  row.pattern = pattern;
  row.periodMs = periodMs;
  row.jitterMs = jitterMs;
  row.heldMs = heldMs;
  return row;
}

const linekit::ReaderPattern kWhole = {"whole frames", 0, 0, 0};
const linekit::ReaderPattern kPackets = {"16 ms packets", 0, 0, 16};

std::vector<HeldCardRow> Rows() {
  std::vector<HeldCardRow> rows;
  for (const linekit::ReaderPattern& pattern : {kWhole, kPackets})
    for (int period : {45, 60, 80, 100, 120, 150, 200, 300}) {
      rows.push_back(Row(pattern.name, period, kFastJitterMs, kHeldMs));
      rows.back().polledHere = true;
    }
  // About once a second, on an exact clock and on one that wanders by a tenth.
  for (int period : {850, 1000, 1200})
    for (int jitter : {0, period / 10}) {
      rows.push_back(Row(kWhole.name, period, jitter, kSlowHeldMs));
      rows.back().polledHere = true;
    }
  // The card leaves for a real absence and comes back: a line each stay.
  HeldCardRow stays = Row("3 stays, 3 s away", 1000, 100, 3 * 7000);
  stays.script = "silence:3000,valid:4000";
  stays.stays = 3;
  rows.push_back(stays);
  // A card at the edge of the field: one frame in five damaged (from the
  // simulator's start: its script would repeat a silence before it).
  // Its 400 ms cycle is two ticks: norq-read starts at four phases of a
  // tick. On an exact clock: with a wandering one a frame at the end of a
  // phase runs into the first of the next, which starts the grid anew.
  HeldCardRow damaged = Row("1 in 5 damaged", 80, 0, kHeldMs);
  damaged.script = "valid:320,damaged:80";
  damaged.pollPhases = 4;
  rows.push_back(damaged);
  return rows;
}

// norq-read (with --all or without) against a simulator that plays the row:
// its output, or empty with why in error.
std::string ReadOutput(const std::string& simulatorPath, const std::string& readPath, const HeldCardRow& row, bool all,
                       int delayMs, std::string& error) {
  // The card comes after a quiet line, as one laid on a reader the program listens to.
  const std::string script =
      row.script.empty() ? "silence:" + std::to_string(kLeadInMs) + ",valid:3600000" : row.script;
  std::vector<std::string> args = {"--data", kData, "--interval", std::to_string(row.periodMs), "--script", script};
  if (row.jitterMs > 0) args.insert(args.end(), {"--jitter", std::to_string(row.jitterMs)});
  if (row.pattern == kPackets.name) args.insert(args.end(), {"--packet", std::to_string(kPackets.packetMs)});
  linekit::SimProcess sim;
  const std::string device = StartSimulator(sim, simulatorPath, args, error);
  if (device.empty()) return {};
  linekit::SleepMs(delayMs);
  linekit::SimProcess program;
  std::vector<std::string> readArgs = {"--device", device};
  if (all) readArgs.push_back("--all");
  if (program.Start(readPath, readArgs) != 0) {
    error = "cannot start " + readPath;
    return {};
  }
  linekit::SleepMs((row.script.empty() ? kLeadInMs : 0) + row.heldMs - delayMs);
  sim.Signal(SIGTERM);
  sim.WaitExit(5000);
  linekit::SleepMs(300);
  program.Signal(SIGTERM);
  if (program.WaitExit(3000) != 0) {
    error = "norq-read did not end cleanly: " + program.StderrText();
    return {};
  }
  return program.StdoutText();
}

// The lines norq-read wrote for the card, without --all.
void CountLines(const std::string& simulatorPath, const std::string& readPath, HeldCardRow& row, std::string& error) {
  std::vector<ReadLine> lines;
  const std::string output = ReadOutput(simulatorPath, readPath, row, false, 0, error);
  if (!error.empty() || ParseReadLines(output, lines, error) != 0) return;
  row.lines = 0;
  for (const ReadLine& line : lines) {
    if (line.text != kShown) {
      error = "a line with other data: " + line.text;
      return;
    }
    ++row.lines;
  }
}

// With --all, a line a poll: the share of those from the first that showed
// the card to the last, and those that showed other data. Counted into
// polls rather than row, which another thread fills meanwhile.
void CountPolls(const std::string& simulatorPath, const std::string& readPath, const HeldCardRow& row, int phase,
                HeldCardRow& polls, std::string& error) {
  std::vector<ReadLine> lines;
  const std::string output = ReadOutput(simulatorPath, readPath, row, true, phase * kTickMs / row.pollPhases, error);
  if (!error.empty() || ParseReadLines(output, lines, error) != 0) return;
  size_t first = lines.size(), last = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i].text;
    if (text == kShown) {
      first = std::min(first, i);
      last = i;
    } else if (text != "kein Transponder im Feld" && text != "Fehler") {
      ++polls.other;
    }
  }
  // Across stays, the polls while the card was away would count.
  if (row.stays != 1) return;
  polls.allMeasured = true;
  for (size_t i = first; i <= last && i < lines.size(); ++i) {
    ++polls.allPolls;
    if (lines[i].text == kShown) ++polls.allShown;
  }
}

}  // namespace

bool HeldCardRow::Met() const {
  return (!polledHere || (polls > 0 && ShownPct() >= kHeldShownMinPct)) &&
         (!allMeasured || (allPolls > 0 && AllShownPct() >= kHeldShownMinPct)) && other == 0 && lines == stays;
}

HeldCardFigures MeasureHeldCard(const std::string& simulatorPath, const std::string& readPath) {
  HeldCardFigures figures;
  figures.rows = Rows();
  std::vector<linekit::SyncRun> runs;
  for (const HeldCardRow& row : figures.rows) {
    if (!row.polledHere) continue;
    const linekit::ReaderPattern& pattern = row.pattern == kPackets.name ? kPackets : kWhole;
    for (int phase : {0, 110})
      runs.push_back({pattern, row.periodMs, row.heldMs / row.periodMs + 1, phase, row.jitterMs});
  }

  // norq-read's runs go on beside the polls'.
  const size_t count = figures.rows.size();
  std::vector<std::string> lineErrors(count);
  std::vector<std::vector<std::string>> pollErrors(count);
  std::vector<std::vector<HeldCardRow>> polls(count);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < count; ++i) {
    readers.emplace_back([&, i] { CountLines(simulatorPath, readPath, figures.rows[i], lineErrors[i]); });
    const auto phases = static_cast<size_t>(figures.rows[i].pollPhases);
    polls[i].resize(phases);
    pollErrors[i].resize(phases);
    for (size_t phase = 0; phase < phases; ++phase)
      readers.emplace_back([&, i, phase] {
        CountPolls(simulatorPath, readPath, figures.rows[i], static_cast<int>(phase), polls[i][phase],
                   pollErrors[i][phase]);
      });
  }
  const std::vector<linekit::SyncResult> results = linekit::RunSideBySide(simulatorPath, runs);
  for (std::thread& reader : readers) reader.join();
  for (size_t i = 0; i < count; ++i) {
    HeldCardRow& row = figures.rows[i];
    for (const HeldCardRow& phase : polls[i]) {
      row.other += phase.other;
      row.allMeasured = phase.allMeasured;
      row.allPolls += phase.allPolls;
      row.allShown += phase.allShown;
    }
  }

  for (const linekit::SyncResult& r : results) {
    if (!r.error.empty()) figures.errors.push_back(r.Name() + ": " + r.error);
    for (HeldCardRow& row : figures.rows) {
      if (!row.polledHere || row.pattern != r.run.pattern.name || row.periodMs != r.run.intervalMs ||
          row.jitterMs != r.run.jitterMs)
        continue;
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
  for (size_t i = 0; i < count; ++i) {
    std::vector<std::string> errors = pollErrors[i];
    errors.push_back(lineErrors[i]);
    for (const std::string& error : errors)
      if (!error.empty())
        figures.errors.push_back(figures.rows[i].pattern + " every " + std::to_string(figures.rows[i].periodMs) +
                                 " ms, norq-read: " + error);
  }
  return figures;
}

std::string HeldCardTableText(const HeldCardFigures& figures) {
  using Align = ColumnTable::Align;
  ColumnTable table({{"held card", 17, Align::kLeft},
                     {"every", 5, Align::kRight},
                     {"jitter", 6, Align::kRight},
                     {"cycle: polls showing it", 24, Align::kLeft},
                     {"norq-read --all: polls", 24, Align::kLeft},
                     {"other", 5, Align::kRight},
                     {"norq-read lines", 17, Align::kLeft},
                     {"result", 0, Align::kLeft}});
  const auto share = [](bool measured, double pct, int shown, int polls) {
    if (!measured) return std::string("-");
    char s[64];
    std::snprintf(s, sizeof s, "%.1f %% (%d of %d)", pct, shown, polls);
    return std::string(s);
  };
  for (const HeldCardRow& row : figures.rows) {
    const std::string lines = row.lines < 0 ? "-"
                                            : std::to_string(row.lines) + " (" + std::to_string(row.stays) +
                                                  (row.stays == 1 ? " stay)" : " stays)");
    table.AddRow({row.pattern, std::to_string(row.periodMs), std::to_string(row.jitterMs),
                  share(row.polledHere, row.ShownPct(), row.shown, row.polls),
                  share(row.allMeasured, row.AllShownPct(), row.allShown, row.allPolls), std::to_string(row.other),
                  lines, row.Met() ? "ok" : "MISSED"});
    if (!row.problem.empty()) table.AddLine("    " + row.problem);
  }
  return table.Text();
}

}  // namespace bench
