/*
 * Runs reader simulators in parallel, polls each with the real cycle on its own thread and tallies
 * what the cycles showed. Each run has its own simulator, lock directory and link, so the threads
 * share no results. The main thread starts everything, joins the pollers, and only then closes the
 * links and collects exit status and frame counts.
 */
#include "linekit/frame_sync.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "linekit/cycle_rules.h"
#include "linekit/line_clock.h"
#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"
#include "linekit/watched_cycle.h"
#include "transponder/serial_link.h"

namespace linekit {

namespace {

// kShown is the same five bytes as the data field displays them; change both together, or right
// frames count as other data.
const char* const kData = "FF:0D:8B:6C:3E";
const char* const kShown = "FF 0D 8B 6C 3E";
// The simulator plays silence first, so that the first frame falls where
// the run wants it and not into a queue nobody reads yet.
constexpr int kLeadInMs = 300;
// After the last frame: room for the cycle that takes it.
constexpr int kTailMs = 500;

std::vector<std::string> SimulatorArgs(const SyncRun& run) {
  const ReaderPattern& p = run.pattern;
  const std::string mode = p.splitAt > 0 ? "split" : "valid";
  std::vector<std::string> args = {
      "--script",   "silence:" + std::to_string(kLeadInMs + run.phaseMs) + "," + mode + ":3600000",
      "--data",     kData,
      "--interval", std::to_string(run.intervalMs),
      "--count",    std::to_string(run.frames),
      "--verbose"};
  if (p.splitAt > 0) {
    args.insert(args.end(), {"--split-at", std::to_string(p.splitAt), "--split-pause", std::to_string(p.pauseMs)});
  }
  if (p.packetMs > 0) args.insert(args.end(), {"--packet", std::to_string(p.packetMs)});
  if (run.jitterMs > 0) args.insert(args.end(), {"--jitter", std::to_string(run.jitterMs)});
  return args;
}

struct Player {
  SyncResult result;
  SimProcess sim;
  TempDir lockDir;
  std::unique_ptr<transponder::SerialLink> link;
  double startedMs = 0;
};

void Poll(Player& p) {
  WatchedCycle cycles(*p.link);
  const SyncRun& run = p.result.run;
  // Frames less one, because the first falls at the start of the first interval. Three frames
  // every 300 ms at phase 0 end the polling 300 + 600 + 500 = 1400 ms after the start.
  const double end = p.startedMs + kLeadInMs + run.phaseMs + (run.frames - 1) * run.intervalMs + kTailMs;
  CycleRules rules;
  const double firstFrame = p.startedMs + kLeadInMs + run.phaseMs;
  for (const CycleRecord& c : cycles.RunTicked(p.startedMs, end)) {
    // One CycleRules serves all cycles of the run, since bursts and repeat times carry over from
    // one to the next.
    for (const std::string& broken : rules.Check(c.trace)) p.result.brokenRules.push_back(broken);
    if (c.status == transponder::kStatusDataOk) {
      const bool right = c.data == kShown;
      ++(right ? p.result.shownRight : p.result.shownOther);
      p.result.story += right ? 'O' : 'X';
    } else if (c.status == transponder::kStatusDamaged) {
      ++p.result.damaged;
      p.result.story += 'F';
    } else {
      ++p.result.noTransponder;
      if (!c.Received().empty()) ++p.result.noTransponderWithBytes;
      p.result.story += c.Received().empty() ? '.' : '-';
    }
    p.result.polls.push_back({c.startMs - firstFrame, p.result.story.back()});
  }
}

}  // namespace

// Eleven patterns: whole frames, three split points with three pauses each, and packets.
std::vector<ReaderPattern> StandardPatterns() {
  std::vector<ReaderPattern> patterns = {{"whole frames", 0, 0, 0}};
  for (int at : {1, 3, 5})
    for (int pause : {5, 16, 25})
      patterns.push_back(
          {"split " + std::to_string(at) + " + " + std::to_string(6 - at) + ", " + std::to_string(pause) + " ms", at,
           pause, 0});
  patterns.push_back({"16 ms packets", 0, 0, 16});
  return patterns;
}

double HeldSharePct(const SyncResult& result, double fromMs) {
  // The last frame but one as planned: a wandering clock may send the last an interval early.
  const double lastFrame = static_cast<double>(result.run.frames - 2) * result.run.intervalMs;
  int polls = 0, shown = 0;
  for (const SyncPoll& poll : result.polls) {
    if (poll.startMs < fromMs || poll.startMs >= lastFrame) continue;
    ++polls;
    if (poll.outcome == 'O') ++shown;
  }
  return polls == 0 ? -1 : 100.0 * shown / polls;
}

std::string SyncResult::Name() const {
  return run.pattern.name + ", every " + std::to_string(run.intervalMs) + " ms, phase " + std::to_string(run.phaseMs) +
         " ms" + (run.jitterMs > 0 ? ", jitter " + std::to_string(run.jitterMs) + " ms" : "");
}

// Results come back in the order of runs, one for each, with error set where a run failed.
std::vector<SyncResult> RunSideBySide(const std::string& simulatorPath, const std::vector<SyncRun>& runs) {
  std::vector<std::unique_ptr<Player>> players;
  std::vector<std::thread> threads;
  // Each run polls as soon as its simulator is up: its frames are on their way.
  for (const SyncRun& run : runs) {
    // Held by pointer, so that the reference a running thread uses stays valid while the vector
    // grows.
    players.push_back(std::make_unique<Player>());
    Player& p = *players.back();
    p.result.run = run;
    p.link = std::make_unique<transponder::SerialLink>(p.lockDir.Path());
    if (p.sim.Start(simulatorPath, SimulatorArgs(run)) != 0) {
      p.result.error = "cannot start " + simulatorPath;
      // The player stays in the list without a thread, so the other runs go on and its error is
      // still returned.
      continue;
    }
    // Dozens start side by side: on a busy machine the last may take seconds.
    const std::string device = p.sim.ReadFirstLine(20000);
    // Taken as soon as the simulator has named its device; the planned frame times in Poll count
    // from here, so it must not be delayed.
    p.startedMs = MonotonicMs();
    if (device.empty())
      p.result.error = "no device from the simulator (" +
                       (p.sim.Running() ? std::string("none in 20 s")
                                        : "it ended with status " + std::to_string(p.sim.WaitExit(0))) +
                       "): " + p.sim.StderrText();
    else if (p.link->Open(device) != 0)
      p.result.error = "cannot open " + device + ": " + p.link->LastError();
    else
      threads.emplace_back([&p] { Poll(p); });
  }
  // The links are closed and the results read below, so no poller may still be running.
  for (std::thread& t : threads) t.join();

  std::vector<SyncResult> results;
  for (auto& p : players) {
    p->link->Close();
    if (p->result.error.empty()) {
      // Waited for before the log is read, so that its closing line is there.
      if (p->sim.WaitExit(5000) != 0) p->result.error = "the simulator did not end cleanly: " + p->sim.StderrText();
      // --verbose ends with "norq-reader-sim: N frames played".
      const std::string log = p->sim.StderrText();
      const size_t at = log.rfind("norq-reader-sim: ");
      // 17 is the length of the prefix searched for, so the number starts right behind it. Without
      // that line sent stays 0.
      if (at != std::string::npos) p->result.sent = std::atoi(log.c_str() + at + 17);
    }
    results.push_back(p->result);
  }
  return results;
}

}  // namespace linekit
