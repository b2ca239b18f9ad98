// A card's stay on the reader, from proof: on the fake clock, through the
// poll cycle as norq-read runs it (the line listened to between 200 ms
// ticks), readers at 20 ms to 3 s, whole, in pieces and in packets, with a
// clock that wanders, a program held up at random, damaged frames, a card
// swapped and a card lifted for a moment.

#include "transponder/card_presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "linekit/cycle_rules.h"
#include "linekit/frame_oracle.h"
#include "linekit/line_truth.h"
#include "linekit/recorded_output.h"
#include "linekit/scripted_line.h"
#include "transponder/poll_cycle.h"

using linekit::ScriptedLine;
using linekit::ValidFrame;
using transponder::CardPresence;
using transponder::PollCycle;

namespace {

// The figures the presence promises, written out rather than taken from
// the code's own constants.
namespace promised {
constexpr uint64_t kTickMs = 200;
// Once the period is known, the card is said to have left this soon after
// its last frame: the period and a quarter, and 150 ms.
uint64_t RemovalMs(uint32_t periodMs) { return periodMs + periodMs / 4 + 150; }
// Before (a first frame; a reader faster than the framing gap): as long as
// a poll waits after a first frame, 1.47 s, and the same 150 ms.
constexpr uint64_t kUnknownRemovalMs = 1470 + 150;
}  // namespace promised

const std::vector<uint8_t> kCardA = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
const std::vector<uint8_t> kCardB = ValidFrame({0x0A, 0x0B, 0x0C, 0x0D, 0x0E});

enum class Pattern { kWhole, kSplit, kPackets };

// A stay of a card on the reader: its frames every periodMs (a clock that
// wanders by jitterPct either way), for heldMs, then the field empty for awayMs.
struct Stay {
  std::vector<uint8_t> card = kCardA;
  uint32_t heldMs = 6000;
  uint32_t awayMs = 4000;
  int damagedFrom = -1, damagedTo = -1;       // frames in [from, to) have a wrong check byte
  uint32_t liftedFromMs = 0, liftedToMs = 0;  // no frame while lifted (from the stay's start)
};

struct Reader {
  uint32_t periodMs;
  int jitterPct = 0;
  Pattern pattern = Pattern::kWhole;
};

struct Said {
  bool came;
  std::string data;
  uint64_t atMs;
  CardPresence::Ending why;
};

class Log : public CardPresence::Listener {
 public:
  explicit Log(const ScriptedLine& line) : line_(line) {}
  void CardCame(const std::string& data) override { said.push_back({true, data, line_.Now(), {}}); }
  void CardLeft(const std::string& data, CardPresence::Ending why) override {
    said.push_back({false, data, line_.Now(), why});
  }
  std::vector<Said> said;

 private:
  const ScriptedLine& line_;
};

// What the line played: for each stay, when its first frame began and its
// last frame's last byte came.
struct Played {
  std::vector<uint64_t> firstMs, lastMs;
  std::vector<std::string> cards;
  std::vector<Said> said;
  std::vector<std::string> broken;  // rules of the cycle broken, as the rule model judges them
  uint64_t endMs = 0;
};

Played Play(const Reader& reader, const std::vector<Stay>& stays, uint32_t seed, int holdUpEvery = 0,
            uint64_t startMs = 10000) {
  std::mt19937 rng(seed);
  const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<ScriptedLine::Arrival> arrivals;
  linekit::LineTruth truth;
  Played played;
  uint64_t at = startMs + 1000;
  for (const Stay& stay : stays) {
    const uint64_t from = at;
    played.firstMs.push_back(from);
    played.cards.push_back(linekit::HexText(stay.card));
    uint64_t last = from;
    int n = 0;
    for (; at < from + stay.heldMs; ++n) {
      const uint64_t since = at - from;
      const bool lifted = since >= stay.liftedFromMs && since < stay.liftedToMs;
      if (!lifted) {
        std::vector<uint8_t> frame = stay.card;
        if (n >= stay.damagedFrom && n < stay.damagedTo) frame.back() ^= 0x01;
        for (size_t i = 0; i < 6; ++i) {
          uint64_t byteAt = at + i;
          if (reader.pattern == Pattern::kSplit && i >= 3) byteAt += 5;
          if (reader.pattern == Pattern::kPackets) byteAt = (at + i + 15) / 16 * 16;
          arrivals.push_back({byteAt, frame[i]});
          truth.Wrote({frame[i]}, static_cast<double>(byteAt), static_cast<double>(byteAt));
          last = std::max(last, byteAt);
        }
      }
      const int jitter = static_cast<int>(reader.periodMs) * reader.jitterPct / 100;
      at += static_cast<uint64_t>(static_cast<int>(reader.periodMs) + uniform(-jitter, jitter));
    }
    played.lastMs.push_back(last);
    at = last + stay.awayMs;
  }
  played.endMs = at;
  std::deque<ScriptedLine::HoldUp> holdUps;
  if (holdUpEvery > 0)
    for (uint64_t read = 0; read < 400000; read += static_cast<uint64_t>(uniform(1, 2 * holdUpEvery - 1))) {
      const auto when =
          uniform(0, 1) == 0 ? ScriptedLine::HoldUp::When::BeforeTaking : ScriptedLine::HoldUp::When::AfterLooking;
      holdUps.push_back({read, when, static_cast<uint32_t>(uniform(20, 400))});
    }

  ScriptedLine line(startMs, std::move(arrivals), std::move(holdUps));
  Log log(line);
  CardPresence presence(log);
  linekit::RecordedOutput output;
  linekit::CycleTracer tracer(line, line, output);
  PollCycle cycle(tracer, tracer, tracer, &presence);
  linekit::CycleRules rules(&truth, 0);
  uint64_t nextTick = startMs + promised::kTickMs;
  while (line.Now() < played.endMs) {
    while (line.Now() < nextTick) {
      tracer.NoteListen(static_cast<uint32_t>(nextTick - line.Now()));
      cycle.Listen(static_cast<uint32_t>(nextTick - line.Now()));
    }
    tracer.NoteRun();
    cycle.Run();
    for (const std::string& rule : rules.Check(tracer.Trace()))
      if (played.broken.size() < 5) played.broken.push_back(rule);
    tracer.Reset();
    nextTick = std::max(nextTick + promised::kTickMs, line.Now() / promised::kTickMs * promised::kTickMs);
  }
  played.said = std::move(log.said);
  return played;
}

// One stay as it was said: its lines (came, left) and how long after its
// last frame its last left line came.
struct StayTold {
  int came = 0, left = 0, wrong = 0;
  int64_t removalMs = -1;
};

std::vector<StayTold> Told(const Played& played) {
  std::vector<StayTold> told(played.firstMs.size());
  for (const Said& s : played.said) {
    // The stay under way, or the last one begun.
    size_t k = 0;
    while (k + 1 < played.firstMs.size() && s.atMs >= played.firstMs[k + 1]) ++k;
    if (s.data != played.cards[k] && !(k > 0 && !s.came && s.data == played.cards[k - 1])) {
      ++told[k].wrong;
      continue;
    }
    // A left line for the stay before, said as this one's first frame came.
    if (!s.came && s.data != played.cards[k]) {
      ++told[k - 1].left;
      told[k - 1].removalMs = static_cast<int64_t>(s.atMs) - static_cast<int64_t>(played.lastMs[k - 1]);
      continue;
    }
    if (s.came) {
      ++told[k].came;
    } else {
      ++told[k].left;
      told[k].removalMs = static_cast<int64_t>(s.atMs) - static_cast<int64_t>(played.lastMs[k]);
    }
  }
  return told;
}

std::string Story(const Played& played) {
  std::string story;
  for (const Said& s : played.said)
    story += std::string(s.came ? " +" : " -") + s.data.substr(0, 2) + "@" + std::to_string(s.atMs - 10000);
  return story;
}

// Two stays of a card, the field empty between and after: one line when it
// comes and one when it has left, for each; the left line within the
// period and a quarter and 150 ms of the last frame once the period is
// known. Readers slower than a poll waits after a first frame (1.2 s and a
// tenth) may split the first stay, whose period is learned from its first
// two frames; never the second, for the period is the line's.
TEST(CardPresence, AStayIsOneComingAndOneLeavingAtEveryPeriod) {
  struct Case {
    Reader reader;
    bool firstMaySplit = false;
  };
  std::vector<Case> cases;
  for (const uint32_t period : {45u, 60u, 100u, 200u, 500u, 850u, 1000u, 1200u})
    for (const int jitter : {0, 10}) cases.push_back({{period, jitter, Pattern::kWhole}});
  for (const uint32_t period : {1500u, 2000u, 3000u})
    for (const int jitter : {0, 10}) cases.push_back({{period, jitter, Pattern::kWhole}, true});
  for (const uint32_t period : {60u, 120u, 300u, 1000u})
    for (const Pattern pattern : {Pattern::kSplit, Pattern::kPackets}) cases.push_back({{period, 10, pattern}});
  cases.push_back({{45, 10, Pattern::kPackets}});
  for (const Case& c : cases) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      Stay stay;
      stay.heldMs = std::max<uint32_t>(6000, 5 * c.reader.periodMs);
      // Away for longer than any period learned, or for a time that could
      // be one (a reader that has become slower) and is not.
      stay.awayMs = seed == 1 ? std::max<uint32_t>(4000, 2 * c.reader.periodMs + 1000)
                              : std::max<uint32_t>(2500, c.reader.periodMs + c.reader.periodMs / 4 + 1150);
      const Played played = Play(c.reader, {stay, stay}, seed);
      const std::vector<StayTold> told = Told(played);
      const std::string name =
          "every " + std::to_string(c.reader.periodMs) + " ms ±" + std::to_string(c.reader.jitterPct) + " %, pattern " +
          std::to_string(static_cast<int>(c.reader.pattern)) + ", seed " + std::to_string(seed) + ":" + Story(played);
      EXPECT_EQ(played.broken, std::vector<std::string>{}) << name;
      for (size_t k = 0; k < told.size(); ++k) {
        EXPECT_EQ(told[k].wrong, 0) << name;
        if (k == 0 && c.firstMaySplit) {
          EXPECT_GE(told[k].came, 1) << name;
          EXPECT_LE(told[k].came, 2) << name;
          EXPECT_EQ(told[k].left, told[k].came) << name;
        } else {
          EXPECT_EQ(told[k].came, 1) << "stay " << k << ", " << name;
          EXPECT_EQ(told[k].left, 1) << "stay " << k << ", " << name;
        }
        EXPECT_GE(told[k].removalMs, 0) << name;
        EXPECT_LE(told[k].removalMs, static_cast<int64_t>(promised::RemovalMs(c.reader.periodMs)))
            << "stay " << k << ", " << name;
      }
    }
  }
}

// Readers that repeat faster than the framing gap: their frames run
// together, so none but a stay's first (after the empty field's quiet) is
// proven. The card is said once when it comes; the bytes that keep coming
// keep its stay, with no left line until the line falls silent; then the
// left line comes as after a first frame, whose period is not known.
TEST(CardPresence, AReaderFasterThanTheGapGivesOneLineAndNoFalseLeaving) {
  for (const uint32_t period : {20u, 30u, 35u, 40u})
    for (const Pattern pattern : {Pattern::kWhole, Pattern::kSplit, Pattern::kPackets})
      for (const uint32_t seed : {1u, 2u}) {
        Stay stay;
        const Played played = Play({period, 10, pattern}, {stay, stay}, seed);
        const std::vector<StayTold> told = Told(played);
        const std::string name = "every " + std::to_string(period) + " ms, pattern " +
                                 std::to_string(static_cast<int>(pattern)) + ":" + Story(played);
        EXPECT_EQ(played.broken, std::vector<std::string>{}) << name;
        for (const StayTold& t : told) {
          EXPECT_EQ(t.wrong, 0) << name;
          EXPECT_EQ(t.came, 1) << name;
          EXPECT_EQ(t.left, 1) << name;
          EXPECT_GE(t.removalMs, 0) << name;
          EXPECT_LE(t.removalMs, static_cast<int64_t>(promised::kUnknownRemovalMs)) << name;
        }
      }
}

// What a poll cannot judge ends no stay: a program held up at random for 20
// to 400 ms (bytes dropped because their start cannot be proven), a stretch
// of damaged frames alone, a card lifted for less than a period.
TEST(CardPresence, WhatCannotBeJudgedEndsNoStay) {
  struct Case {
    const char* what;
    Reader reader;
    Stay stay;
    int holdUpEvery = 0;
  };
  Stay damaged;
  damaged.heldMs = 9000;
  damaged.damagedFrom = 10;
  damaged.damagedTo = 40;
  std::vector<Case> cases;
  for (const uint32_t period : {45u, 120u, 300u, 1000u}) {
    Stay longer;
    longer.heldMs = std::max<uint32_t>(10000, 8 * period);
    cases.push_back({"held up at random, about one read in six", {period, 10}, longer, 6});
    cases.push_back({"held up at random, about every other read", {period, 10}, longer, 2});
    Stay edge = damaged;
    edge.heldMs = std::max<uint32_t>(9000, 60 * period);
    cases.push_back({"damaged frames alone for a while", {period, 10}, edge});
  }
  // Lifted between two frames; and at 45 ms for one frame.
  for (const uint32_t period : {100u, 500u, 1000u, 2000u}) {
    Stay lifted;
    lifted.heldMs = 5 * period;
    lifted.liftedFromMs = 2 * period + 10;
    lifted.liftedToMs = 3 * period - 10;
    cases.push_back({"lifted between two frames", {period, 0}, lifted});
  }
  Stay lifted45;
  lifted45.liftedFromMs = 1000;
  lifted45.liftedToMs = 1050;
  cases.push_back({"lifted for one frame", {45, 0}, lifted45});
  for (const Case& c : cases)
    for (const uint32_t seed : {1u, 2u, 3u}) {
      const Played played = Play(c.reader, {c.stay, c.stay}, seed, c.holdUpEvery);
      const std::vector<StayTold> told = Told(played);
      const std::string name = std::string(c.what) + ", every " + std::to_string(c.reader.periodMs) + " ms, seed " +
                               std::to_string(seed) + ":" + Story(played);
      EXPECT_EQ(played.broken, std::vector<std::string>{}) << name;
      for (size_t k = 0; k < told.size(); ++k) {
        EXPECT_EQ(told[k].wrong, 0) << name;
        // A slow reader's first stay learns its period from its first two frames.
        if (k == 0 && c.reader.periodMs > 1320) {
          EXPECT_LE(told[k].came, 2) << name;
          EXPECT_EQ(told[k].left, told[k].came) << name;
          continue;
        }
        EXPECT_EQ(told[k].came, 1) << "stay " << k << ", " << name;
        EXPECT_EQ(told[k].left, 1) << "stay " << k << ", " << name;
      }
    }
}

// Another card in the place of the first: the first has left and the other
// came, at the other's first frame; and a card that comes back after a few
// frames of another is a stay of its own again.
TEST(CardPresence, AnotherCardEndsTheStay) {
  for (const uint32_t period : {45u, 200u, 1000u}) {
    Stay a;
    a.heldMs = 3000;
    a.awayMs = period;  // the next card's first frame where the next frame was due
    Stay b = a;
    b.card = kCardB;
    Stay aAgain = a;
    aAgain.awayMs = 4000;
    const Played played = Play({period, 0}, {a, b, aAgain}, 1);
    const std::string name = "every " + std::to_string(period) + " ms:" + Story(played);
    EXPECT_EQ(played.broken, std::vector<std::string>{}) << name;
    ASSERT_EQ(played.said.size(), 6u) << name;
    const std::string cardA = played.cards[0], cardB = played.cards[1];
    const std::vector<std::pair<bool, std::string>> expected = {{true, cardA},  {false, cardA}, {true, cardB},
                                                                {false, cardB}, {true, cardA},  {false, cardA}};
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(played.said[i].came, expected[i].first) << name;
      EXPECT_EQ(played.said[i].data, expected[i].second) << name;
    }
    EXPECT_EQ(played.said[1].why, CardPresence::Ending::kAnotherCard) << name;
    EXPECT_EQ(played.said[1].atMs, played.said[2].atMs) << name << ": at the other's first frame";
    EXPECT_EQ(played.said[5].why, CardPresence::Ending::kSilence) << name;
  }
}

}  // namespace
