// The journal's word on a reader that reads badly, on a clock the test
// runs: a line once fewer than half the frames of a whole minute passed the
// check, one when half or more do again, never two within a minute.

#include "read/read_quality_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A stretch of the reader's line: so many good and damaged frames a second,
// for so long.
struct Stretch {
  uint32_t ms;
  int goodPerSecond;
  int damagedPerSecond;
};

struct Said {
  uint32_t atMs;  // since the start
  std::string words;
};

// The stretches played one after the other from startMs, the watch looked
// at every 200 ms as norq-read's tick does, the frames spread over each second.
std::vector<Said> Play(const std::vector<Stretch>& stretches, uint32_t startMs = 5000) {
  shell::ReadQualityWatch watch;
  transponder::LineCounts totals;
  std::vector<Said> said;
  uint32_t elapsed = 0;
  for (const Stretch& stretch : stretches) {
    for (uint32_t at = 0; at < stretch.ms; at += 200, elapsed += 200) {
      // Frames a tick: a fifth of a second's, the remainder in the second's first tick.
      const bool first = at % 1000 == 0;
      totals.framesGood += stretch.goodPerSecond / 5 + (first ? stretch.goodPerSecond % 5 : 0);
      totals.framesDamaged += stretch.damagedPerSecond / 5 + (first ? stretch.damagedPerSecond % 5 : 0);
      const std::string words = watch.Look(startMs + elapsed, totals);
      if (!words.empty()) said.push_back({elapsed, words});
    }
  }
  return said;
}

const std::string kBadly = "of frames damaged in the last minute: a card at the edge of the field, or the antenna";
const std::string kWell = "frames read well again: ";

TEST(ReadQualityWatch, SaysOnceWhenAWholeMinuteReadsBadly) {
  // One frame in three good, 10 a second, for three minutes.
  const std::vector<Said> said = Play({{180000, 3, 7}});
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].words, "70 % " + kBadly);
  EXPECT_GE(said[0].atMs, 60000u) << "not before a whole minute";
  EXPECT_LE(said[0].atMs, 61200u);
}

TEST(ReadQualityWatch, SaysWhenHalfTheLastMinutesFramesAreGoodAgain) {
  // Two minutes badly, then well: a line at the first minute's end, the
  // next once half the last minute's frames are good: 22.5 s into the good
  // stretch, the last 37.5 s of the bad one still in that minute.
  const std::vector<Said> said = Play({{120000, 2, 8}, {120000, 10, 0}});
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].words, "80 % " + kBadly);
  EXPECT_EQ(said[1].words, kWell + "50 % of them damaged in the last minute");
  EXPECT_GE(said[1].atMs, 120000u + 21500);
  EXPECT_LE(said[1].atMs, 120000u + 23500);
}

TEST(ReadQualityWatch, SaysNothingOfFewFramesOrOfMinutesHalfGoodOrBetter) {
  const struct {
    const char* what;
    std::vector<Stretch> stretches;
  } quiet[] = {
      {"19 damaged frames a minute", {{180000, 0, 0}, {1000, 0, 19}, {59000, 0, 0}, {120000, 0, 0}}},
      {"exactly half good", {{180000, 5, 5}}},
      {"well all along", {{180000, 10, 1}}},
      {"damaged frames only for 25 s of every minute",
       {{60000, 10, 0}, {25000, 0, 10}, {35000, 10, 0}, {25000, 0, 10}, {35000, 10, 0}}},
      {"a silent reader", {{300000, 0, 0}}},
  };
  for (const auto& c : quiet) {
    const std::vector<Said> said = Play(c.stretches);
    EXPECT_TRUE(said.empty()) << c.what << ": " << said[0].words << " at " << said[0].atMs << " ms";
  }
  // 20 damaged frames in a minute are enough.
  EXPECT_EQ(Play({{180000, 0, 0}, {1000, 0, 20}, {119000, 0, 0}}).size(), 1u);
}

// A card that flaps between the edge of the field and its middle every 20 s:
// whatever the last minute says, never two lines within a minute.
TEST(ReadQualityWatch, SaysAtMostOneLineAMinute) {
  std::vector<Stretch> flapping;
  for (int i = 0; i < 30; ++i) flapping.push_back(i % 2 == 0 ? Stretch{20000, 0, 10} : Stretch{20000, 10, 0});
  flapping.front() = {60000, 0, 10};
  const std::vector<Said> said = Play(flapping);
  ASSERT_FALSE(said.empty());
  for (size_t i = 1; i < said.size(); ++i) EXPECT_GE(said[i].atMs - said[i - 1].atMs, 60000u) << "line " << i;
  for (size_t i = 0; i < said.size(); ++i)
    EXPECT_EQ(said[i].words.find(i % 2 == 0 ? kBadly : kWell) != std::string::npos, true) << said[i].words;
}

// Its minute is an age on the tick count: the same across the count's wrap
// and past 2^31 ms.
TEST(ReadQualityWatch, KeepsItsMinuteAcrossTheWrapOfTheTickCount) {
  for (const uint32_t start : {0xFFFFFFFFu - 30000, 0x80000000u - 30000, 0xFFFFFFFFu - 90000}) {
    const std::vector<Said> said = Play({{120000, 2, 8}, {120000, 10, 0}}, start);
    ASSERT_EQ(said.size(), 2u) << start;
    EXPECT_GE(said[0].atMs, 60000u) << start;
    EXPECT_LE(said[0].atMs, 61200u) << start;
    EXPECT_NE(said[1].words.find(kWell), std::string::npos);
  }
}

}  // namespace
