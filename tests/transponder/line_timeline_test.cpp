// The line's timeline on a fake clock: what the reads tell it, and what it
// answers to the two questions everything else asks: may a frame begin with
// a read's bytes, and has the line been silent from one moment to another.

#include "transponder/line_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "linekit/cycle_rules.h"
#include "linekit/frame_oracle.h"
#include "linekit/line_truth.h"
#include "linekit/recorded_output.h"
#include "linekit/scripted_line.h"
#include "transponder/poll_cycle.h"

using transponder::LineTimeline;

namespace {

constexpr int64_t kMs = 1000000;
// The figures promised, written out.
constexpr int64_t kGapNs = 35 * kMs;

// A read that takes bytes: called at beforeMs, returned at afterMs, taking
// all there was.
void TakeRead(LineTimeline& t, int64_t beforeMs, int64_t afterMs, bool all = true) {
  t.ReadBegins();
  t.Took(beforeMs * kMs, afterMs * kMs, all);
}

// Each case: what the reads told, and whether a frame may begin with the
// last read's bytes.
TEST(LineTimeline, AFrameMayBeginOnlyWhereAQuietOfTheGapBeforeItIsProven) {
  struct Case {
    const char* what;
    std::function<void(LineTimeline&)> told;
    bool mayBegin;
  };
  const Case cases[] = {
      {"the line seen empty the gap after the last byte, then bytes",
       [](LineTimeline& t) {
         TakeRead(t, 1000, 1001);
         t.FoundEmpty(1036 * kMs);
         TakeRead(t, 1060, 1060);
       },
       true},
      {"seen empty a millisecond short of the gap",
       [](LineTimeline& t) {
         TakeRead(t, 1000, 1001);
         t.FoundEmpty(1035 * kMs);
         TakeRead(t, 1060, 1060);
       },
       false},
      {"no look between: the next bytes may have come at once",
       [](LineTimeline& t) {
         TakeRead(t, 1000, 1001);
         TakeRead(t, 1200, 1200);
       },
       false},
      {"a read held up 400 ms: its bytes date from the last look, not from the read",
       [](LineTimeline& t) {
         TakeRead(t, 1000, 1001);
         t.FoundEmpty(1010 * kMs);
         TakeRead(t, 1410, 1411);
       },
       false},
      {"a read that filled its buffer did not find the line empty",
       [](LineTimeline& t) {
         TakeRead(t, 1000, 1001, false);
         TakeRead(t, 1100, 1100);
       },
       false},
      {"a read that left room found it empty when it began",
       [](LineTimeline& t) {
         TakeRead(t, 1000, 1001);
         TakeRead(t, 1036, 1036);  // the first byte of its own, after that look
         t.ReadBegins();
         t.FoundEmpty(1080 * kMs);
         TakeRead(t, 1100, 1100);
       },
       true},
      {"bytes right after the opening: the past before it is unknown",
       [](LineTimeline& t) {
         t.Opened(1000 * kMs);
         TakeRead(t, 1010, 1010);
       },
       false},
      {"the line seen empty a gap after the opening, then bytes",
       [](LineTimeline& t) {
         t.Opened(1000 * kMs);
         t.FoundEmpty(1036 * kMs);
         TakeRead(t, 1040, 1040);
       },
       true},
      {"a look before the opening proves nothing after it",
       [](LineTimeline& t) {
         t.FoundEmpty(2000 * kMs);
         t.Opened(1000 * kMs);
         TakeRead(t, 1040, 1040);
       },
       false},
      {"seen empty the gap after a suspend, then bytes",
       [](LineTimeline& t) {
         t.ClocksRead(900 * kMs, 5900 * kMs);
         TakeRead(t, 1000, 1001);
         t.ClocksRead(1010 * kMs, 65010 * kMs);  // slept a minute
         t.FoundEmpty(1046 * kMs);
         TakeRead(t, 1050, 1050);
       },
       true},
      {"bytes within the gap of a suspend, the monotonic gap long past",
       [](LineTimeline& t) {
         t.ClocksRead(900 * kMs, 5900 * kMs);
         TakeRead(t, 1000, 1001);
         t.FoundEmpty(1040 * kMs);
         t.ClocksRead(1050 * kMs, 65050 * kMs);
         TakeRead(t, 1060, 1060);
       },
       false},
      {"the clocks read apart by a few ms: no suspend",
       [](LineTimeline& t) {
         t.ClocksRead(900 * kMs, 5900 * kMs);
         TakeRead(t, 1000, 1001);
         t.FoundEmpty(1040 * kMs);
         t.ClocksRead(1050 * kMs, 6053 * kMs);
         TakeRead(t, 1060, 1060);
       },
       true},
      {"the error counters changed: bytes lost before these",
       [](LineTimeline& t) {
         t.ErrorsCounted(7, 900 * kMs);
         TakeRead(t, 1000, 1001);
         t.FoundEmpty(1040 * kMs);
         t.ErrorsCounted(8, 1050 * kMs);
         TakeRead(t, 1060, 1060);
       },
       false},
      {"the error counters unchanged",
       [](LineTimeline& t) {
         t.ErrorsCounted(7, 900 * kMs);
         TakeRead(t, 1000, 1001);
         t.FoundEmpty(1040 * kMs);
         t.ErrorsCounted(7, 1050 * kMs);
         TakeRead(t, 1060, 1060);
       },
       true},
      {"another device's counters after an opening are no change",
       [](LineTimeline& t) {
         t.ErrorsCounted(7, 900 * kMs);
         t.Opened(1000 * kMs);
         t.ErrorsCounted(0, 1001 * kMs);
         t.FoundEmpty(1040 * kMs);
         TakeRead(t, 1060, 1060);
       },
       true},
  };
  for (const Case& c : cases) {
    LineTimeline timeline;
    c.told(timeline);
    EXPECT_EQ(timeline.MayBeginFrame(), c.mayBegin) << c.what;
  }
}

TEST(LineTimeline, SilenceIsKnownSinceTheLastByteAndBeforeTheLastRead) {
  LineTimeline t;
  TakeRead(t, 1000, 1001);
  t.FoundEmpty(1040 * kMs);
  TakeRead(t, 1300, 1302);  // the line silent from 1001 to 1040, then unknown until these
  t.FoundEmpty(1500 * kMs);
  EXPECT_EQ(t.QuietSinceNs(), 1302 * kMs);
  EXPECT_TRUE(t.SilentBetween(1302 * kMs, 1500 * kMs));
  EXPECT_FALSE(t.SilentBetween(1302 * kMs, 1501 * kMs)) << "beyond the last look";
  EXPECT_FALSE(t.SilentBetween(1301 * kMs, 1400 * kMs)) << "before the last byte had come";
  EXPECT_TRUE(t.SilentBetween(1001 * kMs, 1040 * kMs)) << "the silence before the last read";
  EXPECT_FALSE(t.SilentBetween(1001 * kMs, 1041 * kMs)) << "not seen then";
  EXPECT_TRUE(t.QuietFor(198 * kMs));
  EXPECT_FALSE(t.QuietFor(199 * kMs));
  // A suspend: silence is known only since it.
  t.ClocksRead(1500 * kMs, 1500 * kMs);
  t.ClocksRead(1510 * kMs, 61510 * kMs);
  t.FoundEmpty(1600 * kMs);
  EXPECT_EQ(t.QuietSinceNs(), 1510 * kMs);
  EXPECT_FALSE(t.SilentBetween(1302 * kMs, 1600 * kMs));
  EXPECT_TRUE(t.QuietFor(90 * kMs));
}

TEST(LineTimeline, TheLooksDueAreTheOpeningsAndTheOneAskedFor) {
  LineTimeline t;
  EXPECT_EQ(t.ProvingLookNs(), LineTimeline::kNoLookNs) << "a line whose past is known";
  t.Opened(1000 * kMs);
  EXPECT_EQ(t.ProvingLookNs(), 1000 * kMs + kGapNs + kMs) << "a gap, and a millisecond, after the opening";
  t.FoundEmpty(1036 * kMs);
  EXPECT_EQ(t.ProvingLookNs(), LineTimeline::kNoLookNs) << "made";
  t.PastUnknown(2000 * kMs);
  EXPECT_EQ(t.ProvingLookNs(), 2036 * kMs) << "again after the past is unknown";

  EXPECT_EQ(t.WantedLookNs(), LineTimeline::kNoLookNs);
  t.WantLookAt(2500 * kMs);
  EXPECT_EQ(t.WantedLookNs(), 2500 * kMs);
  t.FoundEmpty(2499 * kMs);
  EXPECT_EQ(t.WantedLookNs(), 2500 * kMs);
  t.FoundEmpty(2500 * kMs);
  EXPECT_EQ(t.WantedLookNs(), LineTimeline::kNoLookNs) << "made";
}

// How long a read begun at a tick count must last to look at a moment after
// a past one, on either side of the 32-bit count's wrap.
TEST(LineTimeline, TheWaitForAMomentIsAnAgeAcrossTheWrap) {
  constexpr int64_t k32 = int64_t{1} << 32;
  for (const int64_t sinceMs : {int64_t{1000}, (int64_t{1} << 31) - 5, k32 - 5, k32 + 5, 3 * k32 - 5}) {
    const auto tick = [&](int64_t ms) { return static_cast<uint32_t>(sinceMs + ms); };
    const int64_t since = sinceMs * kMs + 300000;  // 0.3 ms into its millisecond
    EXPECT_EQ(LineTimeline::MsUntil(since, kGapNs, tick(0)), 36u) << sinceMs;
    EXPECT_EQ(LineTimeline::MsUntil(since, kGapNs, tick(10)), 26u) << sinceMs;
    EXPECT_EQ(LineTimeline::MsUntil(since, kGapNs, tick(36)), 0u) << sinceMs;
    EXPECT_EQ(LineTimeline::MsUntil(since, kGapNs, tick((int64_t{1} << 31) + 7)), 0u) << sinceMs << ": long past";
  }
}

// The head of a frame, then a suspend (or an overrun) that loses the rest of
// it and the next frame's head, then a later frame's tail with less than
// the gap on the program's clock: the head and the tail pass the check
// together, and must never be shown. Told the timeline, they are not; and
// the frames after a quiet proven after it are.
TEST(LineTimeline, ASuspendOrLostBytesJoinNoHeadToATail) {
  using linekit::ScriptedLine;
  const std::vector<uint8_t> head = {0x11, 0x22, 0x33};
  const std::vector<uint8_t> joined = linekit::ValidFrame({0x11, 0x22, 0x33, 0x66, 0x77});
  const std::vector<uint8_t> tail(joined.begin() + 3, joined.end());
  const std::vector<uint8_t> next = linekit::ValidFrame({0x0A, 0x0B, 0x0C, 0x0D, 0x0E});
  struct Case {
    const char* what;
    std::function<void(ScriptedLine&)> loss;  // between the head and the tail
    bool wrongCardShown;
  };
  const Case cases[] = {
      {"nothing told: the check passes a head and a tail", [](ScriptedLine&) {}, true},
      {"a suspend", [](ScriptedLine& line) { line.Suspend(60000); }, false},
      {"an overrun counted", [](ScriptedLine& line) { line.CountError(); }, false},
  };
  for (const Case& c : cases) {
    std::vector<ScriptedLine::Arrival> arrivals;
    uint64_t at = 1000;
    for (const uint8_t b : head) arrivals.push_back({at++, b});
    at += 10;  // the program's clock stood still meanwhile
    for (const uint8_t b : tail) arrivals.push_back({at++, b});
    // Another card's frames after the first poll.
    at = 1300;
    for (int frame = 0; frame < 5; ++frame, at += 100)
      for (size_t i = 0; i < next.size(); ++i) arrivals.push_back({at + i, next[i]});
    ScriptedLine line(0, std::move(arrivals));
    linekit::RecordedOutput output;
    transponder::PollCycle cycle(line, line, output);
    // Listened to as the programs do, the line seen quiet before the head;
    // the loss told between the head and the tail.
    for (const uint64_t until : {900, 1002})
      while (line.Now() < until) cycle.Listen(static_cast<uint32_t>(until - line.Now()));
    c.loss(line);
    for (uint64_t tick = 1200; tick < 2200; tick += 200) {
      while (line.Now() < tick) cycle.Listen(static_cast<uint32_t>(tick - line.Now()));
      cycle.Run();
    }
    const bool wrong = std::find(output.data.begin(), output.data.end(), "11 22 33 66 77") != output.data.end();
    EXPECT_EQ(wrong, c.wrongCardShown) << c.what;
    EXPECT_EQ(output.Data(), "0A 0B 0C 0D 0E") << c.what << ": the frames after a proven quiet";
  }
}

}  // namespace
