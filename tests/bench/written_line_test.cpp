// The stall soak's judge: a card is wrong only where the writer kept the
// premise, and a writer's broken premise excuses no card but those the line
// itself carried there.
#include "bench/written_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/write_trace.h"

using bench::WrittenLine;
using Verdict = WrittenLine::Verdict;

namespace {

constexpr double kCharacterMs = 11.0 / 9.6;
constexpr double kIntervalMs = 120;
constexpr double kSplitPauseMs = 8;
constexpr double kFirstMs = 1000;
// 11 22 33 44 55 and its check byte 11: every rotation of the six is valid.
const std::vector<uint8_t> kFrame = linekit::ValidFrame({0x11, 0x22, 0x33, 0x44, 0x55});
const char* const kCard = "11 22 33 44 55";
// The tail of one and the head of the next: 44 55 11 | 11 22 33.
const char* const kTailAndHead = "44 55 11 11 22";

// Frames of kCard every 120 ms, split 3 + 3 with 8 ms between, a byte a
// write a moment after its deadline; the writer held up holdMs before the
// second part of frame held, then catching up as norq-reader-sim does (what
// fell due meanwhile goes out at once).
linekit::WriteTrace Frames(int frames, int held = -1, double holdMs = 0) {
  linekit::WriteTrace trace;
  double backMs = 0;
  for (int f = 0; f < frames; ++f) {
    const double startMs = kFirstMs + f * kIntervalMs;
    for (int i = 0; i < 6; ++i) {
      const double dueMs = startMs + i * kCharacterMs + (i >= 3 ? kSplitPauseMs : 0);
      if (f == held && i == 3) backMs = dueMs + holdMs;
      const double doneMs = std::max(dueMs, backMs) + 0.05;
      trace.Wrote(f, &kFrame[static_cast<size_t>(i)], 1, linekit::MsToNs(dueMs), linekit::MsToNs(doneMs));
    }
  }
  return trace;
}

WrittenLine LineOf(const linekit::WriteTrace& trace) {
  WrittenLine line;
  line.Take(trace);
  return line;
}

double FrameEndMs(int frame) { return kFirstMs + frame * kIntervalMs + 6 * kCharacterMs + kSplitPauseMs; }

struct JudgeCase {
  const char* name;
  double holdMs;  // before the second part of frame 2
  const char* card;
  double atMs;
  Verdict verdict;
  int broken;  // frames that broke the premise
};
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class JudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTest, WrongOnlyWhereTheWriterKeptThePremise) {
  const JudgeCase& c = GetParam();
  const WrittenLine line = LineOf(Frames(6, 2, c.holdMs));
  EXPECT_EQ(line.BrokenFrames(), c.broken);
  EXPECT_EQ(line.Judge(c.card, c.atMs, 3000), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeTest,
    ::testing::Values(
        // A card the line carried, shown after its frame.
        JudgeCase{"CardAfterItsFrame", 0, kCard, FrameEndMs(0) + 20, Verdict::Played, 0},
        // Shown before any frame of it had come, or long after the last.
        JudgeCase{"CardBeforeItsFirstFrame", 0, kCard, kFirstMs - 5, Verdict::Wrong, 0},
        JudgeCase{"CardLongAfterItsLastFrame", 0, kCard, FrameEndMs(5) + 3100, Verdict::Wrong, 0},
        // The writer held up 150 ms inside frame 2: its tail came after a
        // quiet, frame 3 at once behind it; the reader was right.
        JudgeCase{"TailAndHeadWhereTheWriterWasHeldUp", 150, kTailAndHead, FrameEndMs(3) + 150, Verdict::BrokenPremise,
                  2},
        // The same card where the writer kept its pace is the reader's fault.
        JudgeCase{"TailAndHeadOnALineKeptApart", 0, kTailAndHead, FrameEndMs(3) + 150, Verdict::Wrong, 0},
        // A hold well below the gap leaves the frame whole.
        JudgeCase{"AShortHoldKeepsThePremise", 10, kTailAndHead, FrameEndMs(3) + 20, Verdict::Wrong, 0},
        // A broken premise excuses only what was on the line there, and then.
        JudgeCase{"ACardTheBrokenPlaceNeverCarried", 150, "22 33 44 55 11", FrameEndMs(3) + 150, Verdict::Wrong, 2},
        JudgeCase{"TheBrokenPlaceLongBefore", 150, kTailAndHead, FrameEndMs(3) + 3300, Verdict::Wrong, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WrittenLineTest, BytesNobodyReadAreNotOnTheLine) {
  // Frame 1 waited unread and was thrown away: nobody saw it.
  linekit::WriteTrace trace = Frames(2);
  trace.Discarded(6, linekit::MsToNs(FrameEndMs(1) + 1));
  const WrittenLine line = LineOf(trace);
  ASSERT_EQ(line.Frames().size(), 2u);
  EXPECT_TRUE(line.Frames()[0].kept);
  EXPECT_FALSE(line.Frames()[1].kept);
  EXPECT_TRUE(line.Frames()[1].bytes.empty());
  EXPECT_EQ(line.Judge(kCard, FrameEndMs(1) + 20, 50), Verdict::Wrong) << "only frame 1 is that recent";
  EXPECT_EQ(line.Judge(kCard, FrameEndMs(1) + 20, 3000), Verdict::Played);
}

}  // namespace
