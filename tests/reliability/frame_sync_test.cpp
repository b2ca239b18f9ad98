// Frames that arrive in pieces, on real pseudo-terminals and the real clock:
// the cycle shows every frame a reader sends, however its pieces come, and
// never shows shifted data as good data.

#include "linekit/frame_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/reader_line.h"
#include "linekit/watched_cycle.h"

using linekit::CycleRecord;
using linekit::HexText;
using linekit::MonotonicMs;
using linekit::SleepMs;
using linekit::SyncResult;
using linekit::SyncRun;
using linekit::ValidFrame;
using transponder::kStatusDataOk;

namespace {

TEST(FrameSync, EveryPatternShowsEveryFrameAndNothingElse) {
  std::vector<SyncRun> runs;
  for (const linekit::ReaderPattern& pattern : linekit::StandardPatterns())
    for (int interval : {300, 1000})
      // 105 ms puts a frame every 1000 ms across the end of an 810 ms read.
      for (int phase : {0, 105, 150}) runs.push_back({pattern, interval, 3, phase});

  for (const SyncResult& r : linekit::RunSideBySide(NORQ_READER_SIM, runs)) {
    SCOPED_TRACE(r.Name() + ", cycles " + r.story);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.sent, r.run.frames);
    EXPECT_EQ(r.shownOther, 0) << "shifted data shown as good data";
    // A frame may go unshown only where the line itself split it: a busy
    // machine can hold the simulated reader past the quiet inside a frame,
    // and the cycle then rightly judges the pieces apart (the rule model
    // checks that judgement against the reads' own timing). One such frame
    // a run at the most, and only with a cycle that judged bytes as no card.
    const int missed = r.sent - r.shownRight;
    EXPECT_GE(missed, 0);
    EXPECT_LE(missed, std::min(1, r.noTransponderWithBytes)) << "a frame was not shown";
    EXPECT_EQ(r.damaged, 0);
    for (const std::string& broken : r.brokenRules) ADD_FAILURE() << broken;
  }
}

// A card held on a reader that repeats its frame, from 45 ms to a second,
// whole, in pieces and in 16 ms packets, at two phases against the ticks and
// on a reader clock that wanders: after the first second the polls show the
// card, and nothing else as good data. At least 90 % of them for each period
// here: a 45 ms reader leaves the quiet between its frames only a few ms over
// the gap, which a busy machine (the sanitizers, every core busy) can take
// from the simulated reader or the cycle; the fake clock's table in the poll
// cycle's tests wants every poll, and the benchmark measures the share.
TEST(FrameSync, AHeldCardIsShownEveryPollAtAnyRepeat) {
  const linekit::ReaderPattern whole = {"whole frames", 0, 0, 0};
  const linekit::ReaderPattern pieces = {"split 3 + 3, 5 ms", 3, 5, 0};
  const linekit::ReaderPattern packets = {"16 ms packets", 0, 0, 16};
  const std::vector<int> periods = {45, 60, 80, 100, 120, 150, 200, 300, 500, 1000};
  std::vector<SyncRun> runs;
  for (int period : periods)
    for (const linekit::ReaderPattern* pattern : {&whole, &pieces, &packets}) {
      // Pieces 12 ms long leave a 45 ms reader less quiet than the gap.
      if (pattern == &pieces && period < 60) continue;
      for (int phase : {0, 110}) runs.push_back({*pattern, period, 5000 / period + 1, phase, period < 300 ? 3 : 20});
    }

  std::map<int, std::pair<int, int>> shownOfPolls;  // by period
  for (const SyncResult& r : linekit::RunSideBySide(NORQ_READER_SIM, runs)) {
    SCOPED_TRACE(r.Name() + ", cycles " + r.story);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.shownOther, 0) << "other data shown as good data";
    EXPECT_EQ(r.damaged, 0);
    for (const std::string& broken : r.brokenRules) ADD_FAILURE() << broken;
    // The last frame as planned: a wandering clock may send it an interval early.
    const double lastFrame = static_cast<double>(r.run.frames - 2) * r.run.intervalMs;
    for (const linekit::SyncPoll& poll : r.polls) {
      if (poll.startMs < 1000 || poll.startMs >= lastFrame) continue;
      ++shownOfPolls[r.run.intervalMs].second;
      if (poll.outcome == 'O') ++shownOfPolls[r.run.intervalMs].first;
    }
  }
  for (int period : periods) {
    const auto [shown, polls] = shownOfPolls[period];
    EXPECT_GE(polls, 10) << "every " << period << " ms";
    EXPECT_GE(shown * 100, polls * 90) << "every " << period << " ms: " << shown << " of " << polls << " polls";
  }
}

// A reader that sends distinct frames every 300 ms on an in-process
// pseudo-terminal, with something odd first or in between.
struct OddCase {
  std::string name;
  std::vector<uint8_t> before;  // written first, where a frame would be
  double strayAfterMs;          // > 0: one stray byte this long after frame 1 began
  int mayLose;                  // frames the odd bytes may cost
};

struct OddResult {
  std::string error;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<CycleRecord> cycles;
};

constexpr double kIntervalMs = 300;
constexpr int kFrames = 4;

std::vector<uint8_t> FrameNumber(int i) {
  return ValidFrame({0x10, 0x32, 0x54, static_cast<uint8_t>(0x76 + i), static_cast<uint8_t>(0x98 ^ i)});
}

OddResult PlayOdd(const OddCase& c, double phaseMs) {
  OddResult result;
  linekit::ReaderLine line;
  if (line.Open() != 0) {
    result.error = "cannot open a pseudo-terminal: " + line.link.LastError();
    return result;
  }
  for (int i = 0; i < kFrames; ++i) result.frames.push_back(FrameNumber(i));
  const double t0 = MonotonicMs();
  const double firstFrame = t0 + 300 + phaseMs;
  std::thread reader([&] {
    SleepMs(firstFrame - kIntervalMs - MonotonicMs());
    line.pty.WritePaced(c.before);
    for (int i = 0; i < kFrames; ++i) {
      SleepMs(firstFrame + i * kIntervalMs - MonotonicMs());
      line.pty.WritePaced(result.frames[static_cast<size_t>(i)]);
      if (i == 1 && c.strayAfterMs > 0) {
        SleepMs(firstFrame + kIntervalMs + c.strayAfterMs - MonotonicMs());
        line.pty.Write({0xC5});
      }
    }
  });
  linekit::WatchedCycle cycles(line.link);
  result.cycles = cycles.RunTicked(t0, firstFrame + (kFrames - 1) * kIntervalMs + 500);
  reader.join();
  return result;
}

TEST(FrameSync, APortOpenedMidFrameOrAStrayByteCostsAtMostOneCycle) {
  const std::vector<uint8_t> cut = FrameNumber(9);
  const std::vector<OddCase> cases = {
      {"opened after the first byte of a frame", {cut.begin() + 1, cut.end()}, 0, 0},
      {"opened in the middle of a frame", {cut.begin() + 3, cut.end()}, 0, 0},
      {"opened before the last byte of a frame", {cut.begin() + 5, cut.end()}, 0, 0},
      {"a stray byte 60 ms after a frame", {}, 60, 0},
      {"a stray byte 150 ms after a frame", {}, 150, 0},
      {"a stray byte 20 ms before a frame", {}, kIntervalMs - 20, 1},
  };
  struct Run {
    const OddCase* c;
    double phase;
    OddResult result;
  };
  std::vector<Run> runs;
  for (const OddCase& c : cases)
    for (double phase : {0.0, 105.0, 150.0}) runs.push_back({&c, phase, {}});
  std::vector<std::thread> threads;
  for (Run& r : runs) threads.emplace_back([&r] { r.result = PlayOdd(*r.c, r.phase); });
  for (std::thread& t : threads) t.join();

  for (const Run& r : runs) {
    SCOPED_TRACE(r.c->name + ", phase " + std::to_string(static_cast<int>(r.phase)) + " ms");
    ASSERT_TRUE(r.result.error.empty()) << r.result.error;
    std::vector<std::string> sent;
    for (const auto& f : r.result.frames) sent.push_back(HexText(f));
    int wrong = 0;
    std::vector<std::string> shown;
    std::string story;
    linekit::CycleRules rules;
    for (const CycleRecord& c : r.result.cycles) {
      for (const std::string& broken : rules.Check(c.trace)) ADD_FAILURE() << broken;
      const bool right = c.status == kStatusDataOk && std::find(sent.begin(), sent.end(), c.data) != sent.end();
      if (right) shown.push_back(c.data);
      if (c.status == kStatusDataOk && !right) ADD_FAILURE() << "shifted data shown as good data: " << c.data;
      if (!c.Received().empty() && !right) ++wrong;
      story += right ? 'O' : (c.Received().empty() ? '.' : 'x');
    }
    EXPECT_LE(wrong, 1) << "cycles " << story;
    EXPECT_GE(static_cast<int>(shown.size()), kFrames - r.c->mayLose) << "cycles " << story;
    // In order, each once.
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_LT(shown[i - 1], shown[i]) << "cycles " << story;
  }
}

}  // namespace
