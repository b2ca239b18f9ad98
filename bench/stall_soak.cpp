#include "bench/stall_soak.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "bench/column_table.h"
#include "bench/random_stops.h"
#include "bench/read_lines.h"
#include "bench/start_simulator.h"
#include "bench/written_line.h"
#include "linekit/line_clock.h"
#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"

namespace bench {

namespace {

// On an exact clock, so that a stop can be aimed at a frame.
constexpr int kIntervalMs = 120;
// Turn by turn: the card and whether its frames come split.
struct Turn {
  const char* card;
  bool split;
};
constexpr Turn kTurns[] = {{"11 22 33 44 55", false}, {"44 55 11 11 22", true}, {"33 44 55 11 11", false},
                           {"22 33 44 55 11", true},  {"11 22 33 44 55", true}, {"44 55 11 11 22", false},
                           {"33 44 55 11 11", true},  {"22 33 44 55 11", false}};
constexpr int kTurnCount = sizeof kTurns / sizeof kTurns[0];
const char* const kNoCard[] = {"kein Transponder im Feld", "Fehler"};

// A byte at 9600 baud 8E1; a split frame's pause.
constexpr double kByteMs = 11.0 / 9.6;
constexpr int kSplitPauseMs = 8;
// Xvfb, the accessibility bus and the window take long on a saturated machine.
constexpr int kSetUpSeconds = 180;

const char* const kDbusRunSession = "/usr/bin/dbus-run-session";
const char* const kNice = "/usr/bin/nice";
const char* const kStressNg = "/usr/bin/stress-ng";

bool IsCard(const std::string& text) {
  return std::find(std::begin(kNoCard), std::end(kNoCard), text) == std::end(kNoCard);
}

// The real-time clock, as the programs' cards are stamped, less the
// monotonic one, as the simulators' traces are.
double RealtimeLessMonotonicMs() { return RealtimeMs() - linekit::MonotonicMs(); }

// Judges a card shown at atMs (real-time) against what the simulator wrote
// into row; countShown: a card of the row's own count, not one only heard.
void Judge(StallRow& row, const WrittenLine& line, const std::string& card, double atMs, double offsetMs,
           bool countShown = true) {
  if (countShown) ++row.cards;
  char at[64];
  std::snprintf(at, sizeof at, "\"%s\" %.0f ms in", card.c_str(), atMs - offsetMs - line.Frames().front().firstMs);
  switch (line.Judge(card, atMs - offsetMs, RotationTurns::kMaxAgeMs)) {
    case WrittenLine::Verdict::Played:
      return;
    case WrittenLine::Verdict::BrokenPremise:
      if (++row.brokenCards == 1) row.firstBrokenCard = at;
      return;
    case WrittenLine::Verdict::Wrong:
      if (++row.wrong == 1) row.firstWrong = at;
      return;
  }
}

// The trace of a simulator that has ended into line and row; 0, or -1 with
// why in error.
int TakeTrace(const std::string& path, WrittenLine& line, StallRow& row, std::string& error) {
  if (line.Load(path, error) != 0) return -1;
  if (line.Frames().empty()) {
    error = "the simulator's trace holds no frame";
    return -1;
  }
  row.brokenFrames += line.BrokenFrames();
  row.tracedFrames += static_cast<int64_t>(line.Frames().size());
  return 0;
}

// The first frame that starts after atMs, of a simulator that began playing
// at startMs (both on the monotonic clock): when it starts, and how long from
// its first byte's end to its last byte's start.
struct NextFrame {
  double startMs;
  double insideMs;
};
NextFrame NextFrameAfter(double atMs, double startMs) {
  long turn = std::max(0L, static_cast<long>(std::floor((atMs - startMs) / RotationTurns::kTurnMs)));
  double turnStart = startMs + static_cast<double>(turn) * RotationTurns::kTurnMs;
  double frame = std::ceil((atMs - turnStart) / kIntervalMs);
  if (frame * kIntervalMs >= RotationTurns::kTurnMs) {
    ++turn;
    turnStart += RotationTurns::kTurnMs;
    frame = 0;
  }
  const bool split = kTurns[turn % kTurnCount].split;
  return {turnStart + frame * kIntervalMs, 4 * kByteMs + (split ? kSplitPauseMs : 0)};
}

// Every other stop at a random moment, the others inside a frame, after its
// first byte and before its last, where a stop cuts a frame.
StopAim IntoFrames(double simStartMs) {
  return [simStartMs](double now, int stops, std::mt19937& rng) {
    if (stops % 2 == 0) return StopAtRandomMoment(now, rng);
    const NextFrame frame = NextFrameAfter(now + kStopRunMinMs, simStartMs);
    return frame.startMs + kByteMs + std::uniform_real_distribution<double>(0, frame.insideMs)(rng);
  };
}

// One norq-read on a simulator of its own, stopped at random or not, at a
// low priority or not; its figures are added to row.
struct ReadRun {
  StallRow row;
  std::string error;
};

void RunRead(const StallSettings& settings, bool stopped, double seconds, uint32_t seed, ReadRun& run) {
  linekit::TempDir dir;
  const std::string tracePath = dir.Path() + "/trace";
  linekit::SimProcess sim;
  const std::string device =
      StartSimulator(sim, settings.simulator, RotationTurns::SimulatorArgs(tracePath), run.error);
  const double simStartMs = linekit::MonotonicMs();
  if (device.empty()) return;
  linekit::SimProcess program;
  const std::vector<std::string> readArgs = {"--device", device, "--all"};
  std::vector<std::string> args;
  if (!stopped) args = {"-n", std::to_string(settings.nice), settings.read};
  args.insert(args.end(), readArgs.begin(), readArgs.end());
  if (program.Start(stopped ? settings.read : kNice, args) != 0) {
    run.error = "cannot start " + settings.read;
    return;
  }
  // Keep both pipes flowing on a long run.
  const auto drain = [&] {
    sim.StderrText();
    program.StdoutText();
  };
  if (stopped) {
    run.row.stalls = StopAtRandom(program.Pid(), seconds, seed, IntoFrames(simStartMs), drain);
  } else {
    const double endMs = linekit::MonotonicMs() + seconds * 1000;
    while (linekit::MonotonicMs() < endMs && program.Running()) {
      linekit::SleepMs(200);
      drain();
    }
  }
  sim.Signal(SIGTERM);
  sim.WaitExit(5000);
  run.row.frames = RotationTurns::FramesPlayed(sim.StderrText());
  program.Signal(SIGTERM);
  const int status = program.WaitExit(5000);
  if (status != 0) {
    run.error = "norq-read ended with status " + std::to_string(status) + ": " + program.StderrText();
    return;
  }
  std::vector<ReadLine> lines;
  if (ParseReadLines(program.StdoutText(), lines, run.error) != 0) return;
  WrittenLine written;
  if (TakeTrace(tracePath, written, run.row, run.error) != 0) return;
  const double offsetMs = RealtimeLessMonotonicMs();
  for (const ReadLine& line : lines) {
    ++run.row.judged;
    if (IsCard(line.text)) Judge(run.row, written, line.text, line.epochMs, offsetMs);
  }
}

void AddTo(StallRow& total, const StallRow& part) {
  total.frames += part.frames;
  total.stalls += part.stalls;
  total.judged += part.judged;
  total.cards += part.cards;
  total.wrong += part.wrong;
  if (total.firstWrong.empty()) total.firstWrong = part.firstWrong;
  total.brokenFrames += part.brokenFrames;
  total.tracedFrames += part.tracedFrames;
  total.brokenCards += part.brokenCards;
  if (total.firstBrokenCard.empty()) total.firstBrokenCard = part.firstBrokenCard;
}

// The window script: started here, judged when it has ended.
class WindowRun {
 public:
  int Start(const StallSettings& settings, const std::string& mode, double seconds) {
    std::vector<std::string> args = {"--",
                                     settings.python,
                                     settings.windowScript,
                                     "--demo",
                                     settings.demo,
                                     "--simulator",
                                     settings.simulator,
                                     "--mode",
                                     mode,
                                     "--seconds",
                                     std::to_string(seconds),
                                     "--nice",
                                     std::to_string(settings.nice),
                                     "--set-up-seconds",
                                     std::to_string(kSetUpSeconds),
                                     "--"};
    for (const std::string& arg : RotationTurns::SimulatorArgs(TracePath())) args.push_back(arg);
    return script_.Start(kDbusRunSession, args);
  }

  // Once the script reads the window: stops it at random for seconds; the stops.
  int StopWindow(double seconds, uint32_t seed) {
    // "reading PID SIM_START_MS", once the window is up: long on a busy machine.
    const double giveUpMs = linekit::MonotonicMs() + kSetUpSeconds * 1000.0;
    pid_t pid = -1;
    double simStartMs = 0;
    while (pid <= 0 && linekit::MonotonicMs() < giveUpMs) {
      const std::string line = script_.TakeLine(static_cast<int>(giveUpMs - linekit::MonotonicMs()));
      if (line.empty()) return 0;
      std::istringstream fields(line);
      std::string kind;
      if (fields >> kind && kind == "reading" && !(fields >> pid >> simStartMs)) pid = -1;
    }
    if (pid <= 0) return 0;
    return StopAtRandom(pid, seconds, seed, IntoFrames(simStartMs), [] {});
  }

  // Waits for the script's end and judges what it saw; 0, or -1 with why in error.
  int Finish(double seconds, StallRow& row, std::string& error) {
    const int status = script_.WaitExit(static_cast<int>((seconds + kSetUpSeconds + 30) * 1000));
    if (status != 0) {
      error = "window_stalls.py ended with status " + std::to_string(status) + ": " + script_.StderrText();
      if (status < 0) script_.Signal(SIGTERM);
    }
    // The events and reads, judged once the simulator's trace is in.
    std::vector<std::pair<std::string, std::string>> shown;  // kind, "MS DATA"
    std::istringstream out(script_.StdoutText());
    for (std::string line; std::getline(out, line);) {
      std::istringstream fields(line);
      std::string kind;
      fields >> kind;
      if (kind == "error") {
        error += (error.empty() ? "" : "; ") + line.substr(6);
      } else if (kind == "frames") {
        fields >> row.frames;
      } else if (kind == "reads") {
        fields >> row.judged;
      } else if (kind == "text" || kind == "event") {
        std::string rest;
        std::getline(fields >> std::ws, rest);
        shown.emplace_back(kind, rest);
      }
    }
    WrittenLine written;
    std::string traceError;
    if (error.empty() && TakeTrace(TracePath(), written, row, traceError) != 0) error = traceError;
    if (!error.empty()) return -1;
    const double offsetMs = RealtimeLessMonotonicMs();
    for (const auto& [kind, rest] : shown) {
      std::istringstream fields(rest);
      double atMs = 0;
      fields >> atMs;
      std::string card;
      std::getline(fields >> std::ws, card);
      // An event tells of every text put in, also one the reads missed;
      // the cards shown are counted from the reads alone.
      Judge(row, written, card, atMs, offsetMs, kind == "text");
    }
    row.measured = true;
    return 0;
  }

 private:
  std::string TracePath() const { return dir_.Path() + "/trace"; }

  linekit::TempDir dir_;
  linekit::SimProcess script_;
};

// Both programs stopped at random (stopped), or both starved: side by side
// for seconds, norq-read on settings.readers simulators.
void MeasurePhase(const StallSettings& settings, bool stopped, double seconds, StallFigures& figures) {
  const std::string how = stopped ? "stopped at random" : "starved, nice " + std::to_string(settings.nice);
  WindowRun window;
  std::string windowError;
  if (window.Start(settings, stopped ? "stopped" : "starved", seconds) != 0)
    windowError = "cannot run " + std::string(kDbusRunSession);
  std::vector<ReadRun> runs(static_cast<size_t>(settings.readers));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i)
    threads.emplace_back([&, i] { RunRead(settings, stopped, seconds, static_cast<uint32_t>(1201 + i), runs[i]); });
  StallRow shown;
  shown.what = "window, " + how;
  if (windowError.empty() && stopped) shown.stalls = window.StopWindow(seconds, 7);
  for (std::thread& t : threads) t.join();

  StallRow read;
  read.what = "norq-read, " + how;
  read.measured = true;
  for (const ReadRun& run : runs) {
    AddTo(read, run.row);
    if (!run.error.empty()) {
      figures.errors.push_back(read.what + ": " + run.error);
      read.measured = false;
    }
  }
  figures.rows.push_back(read);

  if (windowError.empty()) window.Finish(seconds, shown, windowError);
  if (!windowError.empty()) figures.errors.push_back(shown.what + ": " + windowError);
  figures.rows.push_back(shown);
}

}  // namespace

std::vector<std::string> RotationTurns::SimulatorArgs(const std::string& tracePath) {
  std::string script;
  for (const Turn& turn : kTurns) {
    std::string hex = turn.card;
    std::replace(hex.begin(), hex.end(), ' ', ':');
    script += std::string(script.empty() ? "" : ",") + (turn.split ? "split=" : "valid=") + hex + ":" +
              std::to_string(kTurnMs);
  }
  return {"--script",   script,    "--interval",    std::to_string(kIntervalMs),
          "--split-at", "3",       "--split-pause", std::to_string(kSplitPauseMs),
          "--verbose",  "--trace", tracePath};
}

int64_t RotationTurns::FramesPlayed(const std::string& simulatorStderr) {
  // "norq-reader-sim: stopped by signal 15 after N frames" or "... N frames played"
  const size_t at = simulatorStderr.rfind(" after ");
  if (at == std::string::npos) return -1;
  return std::atoll(simulatorStderr.c_str() + at + 7);
}

StallFigures MeasureStalls(const StallSettings& settings) {
  StallFigures figures;
  MeasurePhase(settings, true, settings.stoppedSeconds, figures);

  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  linekit::SimProcess stress;
  // A time-out of its own, should this process end before it could stop it.
  if (stress.Start(kStressNg, {"--cpu", std::to_string(cores * settings.workersPerCore), "--timeout",
                               std::to_string(static_cast<int>(settings.starvedSeconds) + 600) + "s"}) != 0) {
    figures.errors.push_back("cannot start " + std::string(kStressNg));
    return figures;
  }
  MeasurePhase(settings, false, settings.starvedSeconds, figures);
  stress.Signal(SIGTERM);
  if (stress.WaitExit(10000) < 0) stress.Signal(SIGKILL);
  return figures;
}

std::string StallTableText(const StallFigures& figures) {
  using Align = ColumnTable::Align;
  ColumnTable table({{"stall soak", 34, Align::kLeft},
                     {"frames", 12, Align::kRight},
                     {"stalls", 6, Align::kRight},
                     {"polls/reads", 12, Align::kRight},
                     {"cards shown", 11, Align::kRight},
                     {"wrong", 5, Align::kRight},
                     {"result", 0, Align::kLeft}});
  for (const StallRow& row : figures.rows) {
    table.AddRow({row.what, std::to_string(row.frames), std::to_string(row.stalls), std::to_string(row.judged),
                  std::to_string(row.cards), std::to_string(row.wrong), row.Met() ? "ok" : "MISSED"});
    if (!row.firstWrong.empty()) table.AddLine("    first wrong card: " + row.firstWrong);
    // The writer's own broken premises, apart: frames of the traces, and the
    // cards that only such a place explains; no target, never wrong cards.
    const std::string broken = std::to_string(row.brokenFrames) + " of " + std::to_string(row.tracedFrames);
    table.AddRow({"  simulators broke the premise", broken, "-", "-", std::to_string(row.brokenCards), "-", "-"});
    if (!row.firstBrokenCard.empty()) table.AddLine("    first such card: " + row.firstBrokenCard);
  }
  return table.Text();
}

}  // namespace bench
