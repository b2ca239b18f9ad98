#include "bench/card_stays.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "bench/column_table.h"
#include "bench/present_broker.h"
#include "bench/random_stops.h"
#include "bench/read_lines.h"
#include "bench/start_simulator.h"
#include "bench/written_line.h"
#include "linekit/line_clock.h"
#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"

namespace bench {

namespace {

const char* const kData = "12:34:56:78:9A";
const char* const kShown = "12 34 56 78 9A";
const std::string kLeft = std::string("left ") + kShown;
constexpr int kStays = 3;
// The slowest reader whose period the program knows from the first frames
// of a stay; beyond it the period is learned in the first stay.
constexpr int kKnownFromFirstStayMs = 1200;
// Pieces as the stall soak plays them; USB packets as an FTDI adapter.
constexpr int kSplitAt = 3, kSplitPauseMs = 8, kPacketMs = 16;
const char* const kWhole = "whole frames";
const char* const kPieces = "pieces, 3 + 3";
const char* const kPackets = "16 ms packets";
// A frame on the line, from its first byte's start to its last one's end.
constexpr double kFrameMs = 6 * 11.0 / 9.6;

StayRow Row(const std::string& pattern, int periodMs, bool stopped) {
  StayRow row;
  row.pieces = pattern == kPieces;
  row.pattern = pattern;
  row.periodMs = periodMs;
  // A clock that wanders by a tenth, except where that would run the frames
  // of a reader at 45 ms below the gap: there as the held-card table's.
  row.jitterMs = periodMs >= 60 ? periodMs / 10 : 3;
  row.stopped = stopped;
  // A few frames a stay however slow the reader, each a little off (the
  // stay ends half a period after its last), and a stay long enough behind
  // a fast one for a wrong `left` (1.5 s after the first frame) to show.
  row.stayMs = std::max(3000, periodMs * 7 / 2);
  // Away long enough for the slowest removal seen, and then some.
  row.awayMs = std::max(2500, periodMs * 5 / 4 + 1150);
  row.firstJudged = periodMs > kKnownFromFirstStayMs ? 1 : 0;
  return row;
}

std::vector<StayRow> Rows() {
  const std::vector<int> all = {20, 30, 35, 40, 45, 60, 100, 200, 500, 850, 1000, 1200, 1500, 2000, 3000};
  // Where a frame in pieces or packets is judged otherwise than a whole one.
  const std::vector<int> fast = {20, 30, 35, 40, 45, 60, 100};
  std::vector<StayRow> rows;
  for (int period : all) rows.push_back(Row(kWhole, period, false));
  for (int period : fast) rows.push_back(Row(kPieces, period, false));
  for (int period : fast) rows.push_back(Row(kPackets, period, false));
  for (int period : all) rows.push_back(Row(kWhole, period, true));
  return rows;
}

// A stay as the simulator played it: the earliest its first frame can have
// begun and the latest its last one can have ended (CLOCK_MONOTONIC).
struct PlayedStay {
  double firstMs;
  double lastMs;
};

// The stays in a trace: frames more than one and a half periods apart
// belong to different stays.
std::vector<PlayedStay> StaysOf(const WrittenLine& line, int periodMs) {
  std::vector<PlayedStay> stays;
  for (const WrittenLine::Frame& frame : line.Frames()) {
    if (stays.empty() || frame.firstMs - stays.back().lastMs > periodMs * 1.5)
      stays.push_back({frame.firstMs, frame.lastMs});
    stays.back().lastMs = frame.lastMs;
  }
  return stays;
}

// The stay whose time atMs falls in, from its first frame to the next
// stay's; -1 before the first.
int StayAt(const std::vector<PlayedStay>& stays, double atMs) {
  int at = -1;
  for (size_t i = 0; i < stays.size(); ++i)
    if (atMs >= stays[i].firstMs) at = static_cast<int>(i);
  return at;
}

struct StayRun {
  std::vector<PlayedStay> stays;
  std::vector<ReadLine> lines;
  double realtimeLessMonotonicMs = 0;
  std::string name;  // on the broker
  std::string error;
};

std::vector<std::string> SimulatorArgs(const StayRow& row, const std::string& tracePath) {
  const std::string mode = row.pattern == kPieces ? "split" : "valid";
  std::vector<std::string> args = {
      "--data",     kData,
      "--interval", std::to_string(row.periodMs),
      "--jitter",   std::to_string(row.jitterMs),
      "--script",   "silence:" + std::to_string(row.awayMs) + "," + mode + ":" + std::to_string(row.stayMs),
      "--trace",    tracePath};
  if (row.pattern == kPieces)
    args.insert(args.end(), {"--split-at", std::to_string(kSplitAt), "--split-pause", std::to_string(kSplitPauseMs)});
  if (row.pattern == kPackets) args.insert(args.end(), {"--packet", std::to_string(kPacketMs)});
  return args;
}

// norq-read --left on a simulator that plays the row's stays, and after the
// last the time away, then ended; mqttUrl empty: without --mqtt.
void Run(const std::string& simulatorPath, const std::string& readPath, StayRow& row, const std::string& mqttUrl,
         uint32_t seed, StayRun& run) {
  linekit::TempDir dir;
  const std::string tracePath = dir.Path() + "/trace";
  linekit::SimProcess sim;
  const std::string device = StartSimulator(sim, simulatorPath, SimulatorArgs(row, tracePath), run.error);
  const double simStartMs = linekit::MonotonicMs();
  if (device.empty()) return;
  std::vector<std::string> args = {"--device", device, "--left"};
  if (!mqttUrl.empty())
    args.insert(args.end(), {"--mqtt", mqttUrl, "--name", run.name, "--spool", dir.Path() + "/spool"});
  linekit::SimProcess program;
  if (program.Start(readPath, args) != 0) {
    run.error = "cannot start " + readPath;
    return;
  }
  const auto drain = [&] {
    sim.StderrText();
    program.StdoutText();
  };
  // The last stay's removal comes in the time away after it.
  const double endMs = simStartMs + kStays * (row.awayMs + row.stayMs) + row.awayMs - 300;
  if (row.stopped) {
    const auto anyMoment = [](double nowMs, int, std::mt19937& rng) { return StopAtRandomMoment(nowMs, rng); };
    row.stops = StopAtRandom(program.Pid(), (endMs - linekit::MonotonicMs()) / 1000, seed, anyMoment, drain);
  } else {
    while (linekit::MonotonicMs() < endMs && program.Running()) {
      linekit::SleepMs(std::min(200.0, endMs - linekit::MonotonicMs()));
      drain();
    }
  }
  // Both at once: the next stay is due a moment after.
  program.Signal(SIGTERM);
  sim.Signal(SIGTERM);
  const int status = program.WaitExit(5000);
  sim.WaitExit(5000);
  if (status != 0) {
    run.error = "norq-read ended with status " + std::to_string(status) + ": " + program.StderrText();
    return;
  }
  run.realtimeLessMonotonicMs = RealtimeMs() - linekit::MonotonicMs();
  WrittenLine written;
  if (written.Load(tracePath, run.error) != 0) return;
  run.stays = StaysOf(written, row.periodMs);
  ParseReadLines(program.StdoutText(), run.lines, run.error);
}

// Each line, and each BASE/present cleared, to the stay it falls in.
void Attribute(StayRow& row, const StayRun& run, const std::vector<PresentBroker::Message>* present) {
  row.stays = static_cast<int>(run.stays.size());
  row.cardLines.assign(run.stays.size(), 0);
  row.leftLines.assign(run.stays.size(), 0);
  std::vector<bool> removed(run.stays.size(), false);
  for (const ReadLine& line : run.lines) {
    const double atMs = line.epochMs - run.realtimeLessMonotonicMs;
    const int stay = StayAt(run.stays, atMs);
    if (stay < 0 || (line.text != kShown && line.text != kLeft)) {
      if (++row.otherLines == 1 && row.problem.empty()) row.problem = "a line outside the stays: " + line.text;
      continue;
    }
    const bool judged = stay >= row.firstJudged;
    if (line.text == kShown) {
      ++row.cardLines[stay];
      continue;
    }
    ++row.leftLines[stay];
    const PlayedStay& played = run.stays[stay];
    if (atMs < played.lastMs) {
      if (judged) ++row.falseLefts;
    } else if (!removed[stay]) {
      removed[stay] = true;
      if (judged) row.leftMs.Add(atMs - played.lastMs);
    }
  }
  if (present == nullptr) return;
  row.presentMeasured = true;
  std::vector<bool> cleared(run.stays.size(), false);
  for (const PresentBroker::Message& m : *present) {
    if (m.topic != "bench/" + run.name + "/present" || !m.payload.empty()) continue;
    const double atMs = m.epochMs - run.realtimeLessMonotonicMs;
    const int stay = StayAt(run.stays, atMs);
    if (stay < row.firstJudged || atMs < run.stays[stay].lastMs || cleared[stay]) continue;
    cleared[stay] = true;
    row.presentMs.Add(atMs - run.stays[stay].lastMs);
  }
}

}  // namespace

bool StayRow::LeavesTheGap() const {
  return periodMs - jitterMs - kFrameMs - (pieces ? kSplitPauseMs : 0) >= WrittenLine::kGapMs;
}

bool StayRow::Met() const {
  if (stays != kStays || otherLines != 0 || falseLefts != 0 || !problem.empty()) return false;
  // A reader faster than the gap: nothing wrong said, the card not said to
  // have left while it lies there.
  if (FasterThanTheGap()) return true;
  for (int stay = firstJudged; stay < stays; ++stay)
    if (cardLines[stay] != 1 || leftLines[stay] != 1) return false;
  // A stop may hold the removal up by its own length; and where the reader
  // itself runs its frames together no frame tells its period.
  if (stopped || !LeavesTheGap()) return true;
  const auto within = [this](const Samples& ms) {
    return static_cast<int>(ms.Count()) == JudgedStays() && ms.Max() <= RemovalLimitMs();
  };
  return within(leftMs) && (!presentMeasured || within(presentMs));
}

StayFigures MeasureStays(const std::string& simulatorPath, const std::string& readPath) {
  StayFigures figures;
  figures.rows = Rows();
  PresentBroker broker;
  std::string brokerError;
  const bool brokered = broker.Start(brokerError) == 0;
  if (!brokered) figures.errors.push_back("BASE/present not measured: " + brokerError);

  std::vector<StayRun> runs(figures.rows.size());
  std::atomic<size_t> finished{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < figures.rows.size(); ++i) {
    runs[i].name = "stays" + std::to_string(i);
    const std::string url = brokered && !figures.rows[i].stopped ? broker.Url(runs[i].name) : std::string();
    threads.emplace_back([&, i, url] {
      Run(simulatorPath, readPath, figures.rows[i], url, static_cast<uint32_t>(3001 + i), runs[i]);
      ++finished;
    });
  }
  // The subscriber's output flows meanwhile.
  while (finished < threads.size()) {
    broker.Drain();
    linekit::SleepMs(200);
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<PresentBroker::Message> present = broker.Stop();
  for (size_t i = 0; i < figures.rows.size(); ++i) {
    StayRow& row = figures.rows[i];
    if (!runs[i].error.empty()) {
      figures.errors.push_back(row.pattern + " every " + std::to_string(row.periodMs) + " ms" +
                               (row.stopped ? ", stopped" : "") + ": " + runs[i].error);
      row.problem = runs[i].error;
    }
    Attribute(row, runs[i], brokered && !row.stopped ? &present : nullptr);
    if (row.stays != kStays && row.problem.empty())
      row.problem = "the simulator played " + std::to_string(row.stays) + " stays, not " + std::to_string(kStays);
  }
  return figures;
}

std::string StaysTableText(const StayFigures& figures) {
  using Align = ColumnTable::Align;
  ColumnTable table({{"card stays", 17, Align::kLeft},
                     {"every", 5, Align::kRight},
                     {"jitter", 6, Align::kRight},
                     {"stops", 5, Align::kRight},
                     {"card lines", 12, Align::kLeft},
                     {"left lines", 12, Align::kLeft},
                     {"false", 5, Align::kRight},
                     {"to left, med / max", 19, Align::kLeft},
                     {"to present cleared", 19, Align::kLeft},
                     {"limit", 7, Align::kRight},
                     {"result", 0, Align::kLeft}});
  // Each stay's count; those before the first stay judged in brackets.
  const auto byStay = [](const std::vector<int>& counts, int firstJudged) {
    std::string s;
    for (size_t i = 0; i < counts.size(); ++i) {
      const bool before = static_cast<int>(i) < firstJudged;
      s += (s.empty() ? "" : " ") + std::string(before ? "(" : "") + std::to_string(counts[i]) + (before ? ")" : "");
    }
    return s.empty() ? std::string("-") : s;
  };
  const auto spread = [](bool measured, const Samples& ms) {
    if (!measured || ms.Empty()) return std::string("-");
    char s[64];
    std::snprintf(s, sizeof s, "%.0f / %.0f ms", ms.Median(), ms.Max());
    return std::string(s);
  };
  for (const StayRow& row : figures.rows) {
    const std::string pattern = row.stopped ? "stopped, whole" : row.pattern;
    const std::string limit = row.FasterThanTheGap() || row.stopped || !row.LeavesTheGap()
                                  ? "-"
                                  : std::to_string(static_cast<int>(row.RemovalLimitMs()));
    table.AddRow({pattern, std::to_string(row.periodMs), std::to_string(row.jitterMs),
                  row.stopped ? std::to_string(row.stops) : "-", byStay(row.cardLines, row.firstJudged),
                  byStay(row.leftLines, row.firstJudged), std::to_string(row.falseLefts), spread(true, row.leftMs),
                  spread(row.presentMeasured, row.presentMs), limit, row.Met() ? "ok" : "MISSED"});
    if (!row.problem.empty()) table.AddLine("    " + row.problem);
  }
  return table.Text();
}

}  // namespace bench
