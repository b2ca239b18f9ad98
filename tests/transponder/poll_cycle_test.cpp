#include "transponder/poll_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <iostream>
#include <random>
#include <thread>

#include "linekit/cycle_rules.h"
#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/line_truth.h"
#include "linekit/pty_pair.h"
#include "linekit/reader_line.h"
#include "linekit/recorded_output.h"
#include "linekit/scripted_line.h"
#include "linekit/watched_cycle.h"
#include "transponder/frame.h"
#include "transponder/link_line.h"
#include "transponder/serial_link.h"

using linekit::PtyPair;
using linekit::SleepMs;
using linekit::ValidFrame;
using transponder::kStatusDamaged;
using transponder::kStatusDataOk;
using transponder::kStatusNoTransponder;
using transponder::PollCycle;
using transponder::SerialLink;

namespace {

// The figures the link and the cycle promise, written out rather than taken
// from the code's own constants, so that changing one of those fails here.
namespace promised {
constexpr uint32_t kFullReadMs = 810;  // a read that brings nothing lasts this long
constexpr uint32_t kQuietGapMs = 4;    // a read ends once the line is quiet this long after a byte
constexpr uint32_t kWindowMs = 100;    // no read starts later than this into the cycle
constexpr uint32_t kBurstGapMs = 35;   // bursts of bytes are told apart by this much quiet
constexpr uint32_t kTickMs = 200;      // the programs' tick
}  // namespace promised

// A reader line on a fake millisecond clock. Chunks of bytes arrive at given
// times; a read behaves like the serial link: it returns once 200 bytes are
// in, once more than 4 ms pass without a byte after the first, or at the end
// of its wait (810 ms for a full read), and tells the line's timeline when
// its bytes came: exactly, since nothing holds this program up. Also the
// cycle's pump, where every call costs a millisecond, so a cycle that spins
// shows up as many calls, and its output.
class FakeLine : public transponder::CycleLine, public transponder::MessagePump, public PollCycle::Output {
 public:
  struct Chunk {
    uint32_t at;  // ms after the line's start
    std::vector<uint8_t> bytes;
  };

  FakeLine(uint32_t startTick, std::vector<Chunk> chunks, bool portOpen = true)
      : start_(startTick), now_(startTick), portOpen_(portOpen), chunks_(chunks.begin(), chunks.end()) {
    // Quiet before its start.
    timeline_.FoundEmpty(Ns(0));
  }

  uint32_t TickCount() override { return now_; }
  int Read(uint8_t* buffer, int max) override { return ReadWaiting(buffer, max, promised::kFullReadMs); }
  int ReadFor(uint8_t* buffer, int max, uint32_t maxMs) override {
    ++shortReads;
    return ReadWaiting(buffer, max, maxMs);
  }
  transponder::LineTimeline& Timeline() override { return timeline_; }
  void ProcessPending() override {
    ++pumpCalls;
    now_ += 1;
    if (onMessages) onMessages();
  }
  void WaitFor(uint32_t maxMs) override {
    ++waits;
    now_ += maxMs;
  }
  bool Stopped() const override { return false; }
  void SetStatus(const std::string& s) override { statuses.push_back(s); }
  void SetDataAndRepaint(const std::string& s) override { data.push_back(s); }

  uint32_t Elapsed() const { return now_ - start_; }

  int pumpCalls = 0;
  int waits = 0;
  int reads = 0;       // all of them
  int shortReads = 0;  // those with a wait of the cycle's choosing
  std::vector<std::string> statuses;
  std::vector<std::string> data;
  std::function<void()> onMessages;

 private:
  int ReadWaiting(uint8_t* buffer, int max, uint32_t waitMs) {
    ++reads;
    timeline_.ReadBegins();
    if (!portOpen_) return -1;
    const uint32_t began = Elapsed();
    const uint32_t deadline = began + waitMs;
    int count = 0;
    uint32_t lastByte = 0;
    while (!chunks_.empty() && count < max) {
      Chunk& next = chunks_.front();
      const uint32_t arrival = std::max(next.at, began);
      if (arrival > deadline) break;
      if (count > 0 && arrival > lastByte + promised::kQuietGapMs) break;
      const int take = std::min<int>(max - count, static_cast<int>(next.bytes.size()));
      std::copy_n(next.bytes.begin(), take, buffer + count);
      count += take;
      lastByte = arrival;
      next.bytes.erase(next.bytes.begin(), next.bytes.begin() + take);
      if (next.bytes.empty()) chunks_.pop_front();
      timeline_.Took(Ns(arrival), Ns(arrival), chunks_.empty() || chunks_.front().at > arrival);
    }
    const uint32_t end =
        count == 0 ? deadline : (count == max ? lastByte : std::min(deadline, lastByte + promised::kQuietGapMs + 1));
    // Found empty at its end, unless it filled up first.
    if (count < max && (chunks_.empty() || chunks_.front().at > end)) timeline_.FoundEmpty(Ns(end));
    now_ = start_ + end;
    return count;
  }

  // Milliseconds since the line's start on the line's own clock, which the
  // tick count is too, cut to 32 bits.
  int64_t Ns(uint32_t elapsedMs) const {
    return (static_cast<int64_t>(start_) + static_cast<int64_t>(elapsedMs)) * 1000000;
  }

  uint32_t start_;
  uint32_t now_;
  bool portOpen_;
  std::deque<Chunk> chunks_;
  transponder::LineTimeline timeline_;
};

constexpr uint32_t kNearWrap = 0xFFFFFFFFu - 40;  // the tick counter wraps inside the window

const std::vector<uint8_t> kFrame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});

TEST(PollCycle, JudgesWhatOneWindowBrings) {
  struct Case {
    const char* name;
    std::vector<FakeLine::Chunk> chunks;
    std::string status;
    std::string data;  // shown in the field; empty when nothing is shown
  };
  std::vector<uint8_t> twoFrames = kFrame;
  twoFrames.insert(twoFrames.end(), kFrame.begin(), kFrame.end());
  std::vector<uint8_t> damaged = kFrame;
  damaged[5] ^= 0x01;
  std::vector<uint8_t> sevenBytes = kFrame;
  sevenBytes.push_back(0x00);
  const Case cases[] = {
      {"one burst", {{10, kFrame}}, kStatusDataOk, "12 34 56 78 9A"},
      {"one burst right at the start", {{3, kFrame}}, kStatusDataOk, "12 34 56 78 9A"},
      {"two then four bytes, a pause below the gap",
       {{5, {0x12, 0x34}}, {25, {0x56, 0x78, 0x9A, 0x92}}},
       kStatusDataOk,
       "12 34 56 78 9A"},
      {"two then four bytes further apart than the gap",
       {{5, {0x12, 0x34}}, {60, {0x56, 0x78, 0x9A, 0x92}}},
       kStatusNoTransponder,
       ""},
      {"one byte at a time, 20 ms apart, past the window",
       {{0, {0x12}}, {20, {0x34}}, {40, {0x56}}, {60, {0x78}}, {80, {0x9A}}, {100, {0x92}}},
       kStatusDataOk,
       "12 34 56 78 9A"},
      {"a frame cut by the end of the first read",
       {{808, {0x12, 0x34, 0x56}}, {812, {0x78, 0x9A, 0x92}}},
       kStatusDataOk,
       "12 34 56 78 9A"},
      {"wrong check byte", {{10, damaged}}, kStatusDamaged, ""},
      {"a frame and one extra byte", {{10, sevenBytes}}, kStatusNoTransponder, ""},
      {"two frames", {{10, twoFrames}}, kStatusNoTransponder, ""},
      {"five bytes, then silence", {{10, {1, 2, 3, 4, 5}}}, kStatusNoTransponder, ""},
      {"silence", {}, kStatusNoTransponder, ""},
      {"six zero bytes", {{10, {0, 0, 0, 0, 0, 0}}}, kStatusDataOk, "00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    for (uint32_t startTick : {0u, 0x80000000u, kNearWrap}) {
      FakeLine line(startTick, c.chunks);
      PollCycle cycle(line, line, line);
      ASSERT_TRUE(cycle.Run());
      ASSERT_EQ(line.statuses.size(), 1u) << c.name;
      EXPECT_EQ(line.statuses[0], c.status) << c.name << " @" << startTick;
      EXPECT_EQ(line.data, c.data.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.data})
          << c.name << " @" << startTick;
    }
  }
}

// How a cycle spends its time on the line, and what it leaves to the next
// one: a cycle runs for each status given.
TEST(PollCycle, TakesTheTimeTheLineCallsForAcrossTheCounterWrap) {
  constexpr int kAny = -1;
  struct Case {
    const char* name;
    std::vector<FakeLine::Chunk> chunks{};
    bool portOpen = true;
    uint32_t minMs = 0;  // the first cycle, from its start to its end
    uint32_t maxMs = UINT32_MAX;
    std::vector<std::string> statuses{};
    std::vector<std::string> data{};
    int reads = kAny;  // counted in the first cycle
    int shortReads = kAny;
    int maxPumpCalls = kAny;
    int minWaits = kAny;
  };
  const Case cases[] = {
      {.name = "a silent reader: the pump's millisecond, then one full read",
       .minMs = promised::kFullReadMs + 1,
       .maxMs = promised::kFullReadMs + 1,
       .statuses = {kStatusNoTransponder},
       .reads = 1},
      // The first cycle judges its two bytes once the line is quiet; the rest is the next cycle's.
      {.name = "two bytes early, the rest long after",
       .chunks = {{2, {1, 2}}, {300, {3, 4}}, {305, {5, 6}}},
       .maxMs = 2 + 5 + promised::kBurstGapMs + 2,
       .statuses = {kStatusNoTransponder, kStatusNoTransponder},
       .reads = 2,
       .shortReads = 1},
      // The next cycle drops the stray bytes: two reads bring one each, one finds the line quiet.
      {.name = "a frame ends its cycle at once; stray bytes behind it are dropped, the frame after the quiet is shown",
       .chunks = {{10, kFrame}, {20, {0xAA}}, {40, {0xBB}}, {200, ValidFrame({1, 2, 3, 4, 5})}},
       .minMs = 10,
       .maxMs = 10 + promised::kQuietGapMs + 3,
       .statuses = {kStatusDataOk, kStatusDataOk},
       .data = {"12 34 56 78 9A", "01 02 03 04 05"},
       .shortReads = 0},
      // Every read fails at once: the window alone ends the cycle, which
      // waits rather than spins (that would pump ~100 times on this clock).
      {.name = "no port",
       .portOpen = false,
       .minMs = promised::kWindowMs,
       .maxMs = promised::kWindowMs + 2,
       .statuses = {kStatusNoTransponder},
       .maxPumpCalls = 3,
       .minWaits = 1},
  };
  for (const Case& c : cases) {
    for (uint32_t startTick : {0u, 0x7FFFFFF0u, 0x80000000u, kNearWrap, 0xFFFFFFFFu}) {
      FakeLine line(startTick, c.chunks, c.portOpen);
      PollCycle cycle(line, line, line);
      ASSERT_TRUE(cycle.Run());
      const uint32_t took = line.Elapsed();
      EXPECT_GE(took, c.minMs) << c.name << " @" << startTick;
      EXPECT_LE(took, c.maxMs) << c.name << " @" << startTick;
      if (c.reads != kAny) {
        EXPECT_EQ(line.reads, c.reads) << c.name << " @" << startTick;
      }
      if (c.shortReads != kAny) {
        EXPECT_EQ(line.shortReads, c.shortReads) << c.name << " @" << startTick;
      }
      if (c.maxPumpCalls != kAny) {
        EXPECT_LE(line.pumpCalls, c.maxPumpCalls) << c.name << " @" << startTick;
      }
      if (c.minWaits != kAny) {
        EXPECT_GE(line.waits, c.minWaits) << c.name << " @" << startTick;
      }
      for (size_t more = 1; more < c.statuses.size(); ++more) ASSERT_TRUE(cycle.Run());
      EXPECT_EQ(line.statuses, c.statuses) << c.name << " @" << startTick;
      EXPECT_EQ(line.data, c.data) << c.name << " @" << startTick;
    }
  }
}

TEST(PollCycle, ATickDuringTheCycleDoesNotStartANestedOne) {
  // Bytes 1-2 come first, 3-6 a little later; a nested cycle would take
  // the second part and leave both with the wrong count.
  FakeLine line(0, {{2, {0x12, 0x34}}, {20, {0x56, 0x78, 0x9A, 0x92}}});
  PollCycle cycle(line, line, line);
  int nested = 0;
  line.onMessages = [&] { nested += cycle.Run() ? 1 : 0; };
  EXPECT_TRUE(cycle.Run());
  EXPECT_EQ(nested, 0);
  EXPECT_FALSE(cycle.IsRunning());
  EXPECT_EQ(line.statuses, std::vector<std::string>{kStatusDataOk});
  EXPECT_TRUE(cycle.Run()) << "runs again once the first has returned";
}

// A stop (the window closing) ends the cycle after the step under way,
// wherever it lands: no message round, read or wait after it, and nothing set.
TEST(PollCycle, AStopEndsTheCycleAfterTheStepUnderWay) {
  struct Case {
    const char* name;
    std::vector<FakeLine::Chunk> chunks;
    bool portOpen = true;
  };
  const Case cases[] = {
      {"silence", {}},
      {"a frame in two pieces", {{5, {0x12, 0x34}}, {25, {0x56, 0x78, 0x9A, 0x92}}}},
      {"a frame with stray bytes behind it", {{10, kFrame}, {20, {0xAA}}, {40, {0xBB}}}},
      {"no port", {}, false},
  };
  // The fake line with its steps counted (a round of messages, a wait, a
  // read), and the stop raised once the given one is done.
  class Counted : public transponder::CycleLine, public transponder::MessagePump, public PollCycle::Output {
   public:
    Counted(FakeLine& line, int stopAfter) : line_(line), stopAfter_(stopAfter) {}
    uint32_t TickCount() override { return line_.TickCount(); }
    int Read(uint8_t* b, int max) override { return Step(line_.Read(b, max)); }
    int ReadFor(uint8_t* b, int max, uint32_t ms) override { return Step(line_.ReadFor(b, max, ms)); }
    transponder::LineTimeline& Timeline() override { return line_.Timeline(); }
    void ProcessPending() override {
      line_.ProcessPending();
      Step(0);
    }
    void WaitFor(uint32_t ms) override {
      line_.WaitFor(ms);
      Step(0);
    }
    bool Stopped() const override { return stop_; }
    void SetStatus(const std::string& text) override {
      if (!stop_) ++shownAtStop;
      line_.SetStatus(text);
    }
    void SetDataAndRepaint(const std::string& text) override { line_.SetDataAndRepaint(text); }
    int steps = 0;
    size_t shownAtStop = 0;

   private:
    int Step(int result) {
      if (++steps == stopAfter_) stop_ = true;
      return result;
    }
    FakeLine& line_;
    int stopAfter_;
    bool stop_ = false;
  };
  for (const Case& c : cases) {
    FakeLine whole(0, c.chunks, c.portOpen);
    Counted all(whole, 0);
    ASSERT_TRUE(PollCycle(all, all, all).Run());
    ASSERT_GT(all.steps, 0) << c.name;

    for (int stopAfter = 1; stopAfter <= all.steps; ++stopAfter) {
      FakeLine line(0, c.chunks, c.portOpen);
      Counted counted(line, stopAfter);
      PollCycle cycle(counted, counted, counted);
      EXPECT_TRUE(cycle.Run()) << c.name;
      EXPECT_EQ(counted.steps, stopAfter) << c.name << ": a step after the stop";
      EXPECT_EQ(line.statuses.size(), counted.shownAtStop)
          << c.name << ": a status after the stop at step " << stopAfter;
      EXPECT_FALSE(cycle.IsRunning());
    }
  }
}

// A card held on a reader that repeats its frame, on the fake clock: polls
// on the 200 ms tick (one that falls due during a cycle runs at once), the
// line listened to between them. Every period from 45 ms to 1.2 s, in whole
// frames, pieces and 16 ms packets, at many phases against the ticks and
// with a reader clock that wanders by up to a tenth: every poll from the
// first that showed the card shows it, and once the card has gone the polls
// say so.
struct HeldCard {
  const char* pattern;
  uint32_t periodMs;
  uint32_t phaseMs;
  uint32_t jitterMs;
  uint32_t damagedEvery = 0;  // every so many frames has a wrong check byte; 0: none
};

// One letter a poll: O the card, N none, F damaged, X other data, M no card
// though a good frame came since the last poll; lower case once the card
// has gone. From the first poll that showed the card on.
std::string PlayHeldCard(const HeldCard& c, uint32_t startTick) {
  constexpr uint32_t kHeldMs = 6000;
  constexpr uint32_t kAfterMs = 5000;
  const std::string pattern = c.pattern;
  std::vector<FakeLine::Chunk> chunks;
  struct Sent {
    uint32_t first, last;  // when its first and last byte came
    bool good;
  };
  std::vector<Sent> sent;
  std::vector<uint8_t> damaged = kFrame;
  damaged.back() ^= 0x01;
  uint32_t lastFrame = 0;
  uint32_t seed = c.periodMs * 7919 + c.phaseMs;
  for (uint32_t at = c.phaseMs, n = 1; at < kHeldMs; ++n) {
    const bool good = c.damagedEvery == 0 || n % c.damagedEvery != 0;
    const std::vector<uint8_t>& frame = good ? kFrame : damaged;
    Sent frameSent{0, 0, good};
    for (uint32_t i = 0; i < 6; ++i) {
      uint32_t byteAt = at + i;
      if (pattern == "split 3 + 3, 5 ms") byteAt = at + i + (i >= 3 ? 7u : 0u);
      if (pattern == "16 ms packets") byteAt = (at + i + 15) / 16 * 16;
      chunks.push_back({byteAt, {frame[i]}});
      if (i == 0) frameSent.first = byteAt;
      frameSent.last = byteAt;
    }
    sent.push_back(frameSent);
    lastFrame = at;
    seed = seed * 1103515245u + 12345u;
    const int span = 2 * static_cast<int>(c.jitterMs) + 1;
    at += c.periodMs + static_cast<uint32_t>(static_cast<int>((seed >> 16) % static_cast<uint32_t>(span)) -
                                             static_cast<int>(c.jitterMs));
  }
  FakeLine line(startTick, chunks);
  PollCycle cycle(line, line, line);
  std::string story;
  uint32_t nextTick = promised::kTickMs;
  uint32_t lastEnded = 0;
  bool due = false;
  while (nextTick < kHeldMs + kAfterMs) {
    if (!due) {
      while (line.Elapsed() < nextTick) cycle.Listen(nextTick - line.Elapsed());
      nextTick += promised::kTickMs;
    }
    const uint32_t began = line.Elapsed();
    const size_t shown = line.statuses.size();
    cycle.Run();
    if (line.statuses.size() != shown + 1) return "a poll set no status";
    const uint32_t ended = line.Elapsed();
    const std::string& status = line.statuses.back();
    // A good frame came since the last poll, the line quiet for more than
    // the gap around it (a frame that runs into the next is rightly dropped).
    bool goodSince = false;
    for (size_t k = 0; k < sent.size(); ++k) {
      const bool apartBefore = k == 0 || sent[k].first > sent[k - 1].last + promised::kBurstGapMs;
      const bool apartAfter = k + 1 == sent.size() || sent[k + 1].first > sent[k].last + promised::kBurstGapMs;
      if (sent[k].good && apartBefore && apartAfter && sent[k].last > lastEnded &&
          sent[k].last + promised::kQuietGapMs + 1 <= ended)
        goodSince = true;
    }
    char letter = status == kStatusNoTransponder         ? 'N'
                  : status == kStatusDamaged             ? 'F'
                  : line.data.back() == "12 34 56 78 9A" ? 'O'
                                                         : 'X';
    if (goodSince && letter != 'O' && letter != 'X') letter = 'M';
    // From the poll that showed the card first: a stay is one.
    if (began >= lastFrame)
      story += static_cast<char>(std::tolower(letter));
    else if (!story.empty() || letter == 'O')
      story += letter;
    lastEnded = ended;
    due = ended >= nextTick;
    if (due) nextTick += ((ended - nextTick) / promised::kTickMs + 1) * promised::kTickMs;
  }
  return story;
}

std::string HeldCardName(const HeldCard& c, uint32_t startTick, const std::string& story) {
  return std::string(c.pattern) + ", every " + std::to_string(c.periodMs) + " ms, phase " + std::to_string(c.phaseMs) +
         ", jitter " + std::to_string(c.jitterMs) +
         (c.damagedEvery > 0 ? ", one in " + std::to_string(c.damagedEvery) + " damaged" : "") + " @" +
         std::to_string(startTick) + ": " + story;
}

TEST(PollCycle, ACardHeldOnARepeatingReaderIsShownEveryPoll) {
  std::vector<HeldCard> cases;
  for (const char* pattern : {"whole", "split 3 + 3, 5 ms", "16 ms packets"})
    for (uint32_t period :
         {45u, 50u, 60u, 80u, 100u, 120u, 150u, 200u, 300u, 500u, 810u, 850u, 900u, 1000u, 1100u, 1200u})
      for (uint32_t phase = 0; phase < 200; phase += 23)
        for (uint32_t jitter : {0u, 3u, period / 10}) cases.push_back({pattern, period, phase, jitter});
  for (const HeldCard& c : cases) {
    for (uint32_t startTick : {0u, kNearWrap}) {
      const std::string story = PlayHeldCard(c, startTick);
      const std::string name = HeldCardName(c, startTick, story);
      EXPECT_EQ(story.find_first_of("Xx"), std::string::npos) << name;
      // A frame in pieces spans 12 ms: a 45 ms repeat leaves less than the
      // gap between its frames (FrameCutter::kGapMs), so they run together
      // and are dropped, never shown shifted.
      if (c.pattern[0] == 's' && c.periodMs < 60) continue;
      const size_t held = story.find_first_not_of("OFNXM");
      ASSERT_NE(held, std::string::npos) << name;
      // Polls behind a reader slower than the 810 ms read wait for its frames.
      ASSERT_GE(held, c.periodMs > 800 ? 2u : 4u) << name;
      EXPECT_EQ(story.substr(0, held), std::string(held, 'O')) << name;
      // Gone: at the latest once a repeat period and its slack have passed.
      ASSERT_GE(story.size(), held + 3) << name;
      EXPECT_EQ(story.substr(story.size() - 3), "nnn") << name;
      EXPECT_EQ(story.find_first_of("xfm", held), std::string::npos) << name;
    }
  }
}

// Time that runs for years. The tick count wraps after 49.7 days; a 32-bit
// difference taken as signed turns an age of 2^31 ms or more into a wait of
// weeks. A reader's frames (or the start of one), the line listened to, then
// the program held up with nobody reading, then one poll: with the frames on
// either side of 2^31 ms and of the wrap, and the poll on either side too.
TEST(PollCycle, WaitsRightAcrossTheWrapOfTheTickCount) {
  using linekit::ScriptedLine;
  constexpr uint64_t k31 = uint64_t{1} << 31;
  constexpr uint64_t k32 = uint64_t{1} << 32;
  constexpr uint32_t kAfterFirstFrameMs = 1320 + 150;  // the longest period, a tenth more, and the slack
  struct Case {
    const char* what;
    std::vector<uint64_t> framesMs;  // from the first frame on
    int bytes;                       // of the last frame; the others are whole
    uint64_t heldMs;                 // nobody reads from 40 ms after the last frame on
    uint32_t minMs, maxMs;           // how long the poll lasts
    std::string status;
  };
  const Case cases[] = {
      {"a first frame, polled at once: until its next would be due",
       {0},
       6,
       0,
       kAfterFirstFrameMs - 50,
       kAfterFirstFrameMs - 30,
       kStatusNoTransponder},
      {"a second frame a second later, polled at once",
       {0, 1000},
       6,
       0,
       1250 + 150 - 50,
       1250 + 150 - 30,
       kStatusNoTransponder},
      {"held just short of 2^31 ms", {0}, 6, k31 - 2000, 810, 815, kStatusNoTransponder},
      {"held 2^31 ms", {0}, 6, k31, 810, 815, kStatusNoTransponder},
      {"held past 2^31 ms", {0}, 6, k31 + 2000, 810, 815, kStatusNoTransponder},
      {"held just short of 2^32 ms", {0}, 6, k32 - 3000, 810, 815, kStatusNoTransponder},
      {"a period known, held 2^31 ms", {0, 1000}, 6, k31 + 500, 810, 815, kStatusNoTransponder},
      // Three bytes and a stop: the quiet after them is long proven by the poll's first look.
      {"three bytes, held 2^31 ms", {0}, 3, k31 + 500, 0, 5, kStatusNoTransponder},
      {"three bytes, held just short of 2^32 ms", {0}, 3, k32 - 3000, 0, 5, kStatusNoTransponder},
  };
  const std::vector<uint8_t> frame = ValidFrame({0x11, 0x22, 0x33, 0x44, 0x55});
  for (const Case& c : cases) {
    // The last frame just below 2^31, just below the wrap, and just after it.
    for (const uint64_t lastFrameMs : {k31 - 20, k32 - 20, k32 + 20, 3 * k32 - 20}) {
      const uint64_t firstMs = lastFrameMs - c.framesMs.back();
      std::vector<ScriptedLine::Arrival> arrivals;
      linekit::LineTruth truth;
      for (const uint64_t at : c.framesMs) {
        const int n = at == c.framesMs.back() ? c.bytes : 6;
        for (int i = 0; i < n; ++i) {
          arrivals.push_back({firstMs + at + static_cast<uint64_t>(i), frame[static_cast<size_t>(i)]});
          truth.Wrote({frame[static_cast<size_t>(i)]}, static_cast<double>(firstMs + at + i),
                      static_cast<double>(firstMs + at + i));
        }
      }
      ScriptedLine line(firstMs - 300, std::move(arrivals));
      linekit::RecordedOutput output;
      linekit::CycleTracer tracer(line, line, output);
      PollCycle cycle(tracer, tracer, tracer);
      linekit::CycleRules rules(&truth, 0);
      const std::string name = std::string(c.what) + ", last frame at " + std::to_string(lastFrameMs) + " ms";
      const auto listenUntil = [&](uint64_t untilMs) {
        while (line.Now() < untilMs) {
          tracer.NoteListen(static_cast<uint32_t>(untilMs - line.Now()));
          cycle.Listen(static_cast<uint32_t>(untilMs - line.Now()));
        }
      };
      const auto poll = [&] {
        tracer.NoteRun();
        ASSERT_TRUE(cycle.Run()) << name;
        for (const std::string& broken : rules.Check(tracer.Trace())) ADD_FAILURE() << name << ": " << broken;
        tracer.Reset();
      };
      // A first look finds the line quiet before the first frame.
      listenUntil(firstMs - 100);
      if (c.bytes == 6) {
        // The frames judged and the quiet after them proven, as the programs
        // listen between ticks, and the newest shown.
        listenUntil(lastFrameMs + 40);
        ASSERT_NO_FATAL_FAILURE(poll());
        ASSERT_EQ(output.Status(), kStatusDataOk) << name;
      } else {
        // Held up in the middle of the burst.
        listenUntil(lastFrameMs + 10);
      }
      line.Pass(static_cast<uint32_t>(std::min<uint64_t>(c.heldMs, UINT32_MAX)));
      if (c.heldMs > UINT32_MAX) line.Pass(static_cast<uint32_t>(c.heldMs - UINT32_MAX));
      const uint64_t began = line.Now();
      ASSERT_NO_FATAL_FAILURE(poll());
      const uint64_t took = line.Now() - began;
      EXPECT_GE(took, c.minMs) << name;
      EXPECT_LE(took, c.maxMs) << name;
      EXPECT_EQ(output.Status(), c.status) << name;
    }
  }
}

// A card at the edge of the field: one frame in five damaged. A poll that
// had a good frame since the last one shows it, whatever came after it; a
// poll that had damaged frames alone says "Fehler".
TEST(PollCycle, AGoodFrameWinsItsPollOverDamagedOnes) {
  for (const char* pattern : {"whole", "split 3 + 3, 5 ms", "16 ms packets"})
    for (uint32_t period : {45u, 60u, 80u, 100u, 120u, 150u})
      for (uint32_t phase = 0; phase < 200; phase += 37)
        for (uint32_t jitter : {0u, period / 10}) {
          if (pattern[0] == 's' && period < 60) continue;
          const HeldCard c{pattern, period, phase, jitter, 5};
          const std::string story = PlayHeldCard(c, 0);
          const std::string name = HeldCardName(c, 0, story);
          EXPECT_EQ(story.find_first_of("XxMm"), std::string::npos) << name;
          const size_t held = story.find_first_not_of("OFN");
          ASSERT_NE(held, std::string::npos) << name;
          // Two good frames at least come between polls this close; 16 ms
          // packets at a 45 ms repeat run every other frame into the next,
          // which may leave a poll a damaged frame alone.
          const bool packetsAt45 = pattern[0] == '1' && period < 60;
          if (period <= 80 && !packetsAt45) {
            EXPECT_EQ(story.substr(0, held), std::string(held, 'O')) << name;
          }
        }
}

// Between two polls a reader may send several frames: the newest good one
// is shown, and a damaged frame or stray bytes after it do not hide it.
TEST(PollCycle, APollShowsTheNewestGoodFrameSinceTheLast) {
  const std::vector<uint8_t> other = ValidFrame({0x01, 0x02, 0x03, 0x04, 0x05});
  std::vector<uint8_t> damaged = other;
  damaged[5] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<FakeLine::Chunk> chunks;
    std::string status;
    std::string data;
  };
  const Case cases[] = {
      {"two cards: the newer", {{10, kFrame}, {60, other}}, kStatusDataOk, "01 02 03 04 05"},
      {"a card, then a damaged frame", {{10, kFrame}, {60, damaged}}, kStatusDataOk, "12 34 56 78 9A"},
      {"a damaged frame, then a card", {{10, damaged}, {60, kFrame}}, kStatusDataOk, "12 34 56 78 9A"},
      {"a card, then stray bytes", {{10, kFrame}, {60, {0xAA, 0xBB}}}, kStatusDataOk, "12 34 56 78 9A"},
      {"damaged frames alone", {{10, damaged}, {60, damaged}}, kStatusDamaged, ""},
      {"stray bytes, then a damaged frame", {{10, {0xAA}}, {60, damaged}}, kStatusDamaged, ""},
  };
  for (const Case& c : cases) {
    FakeLine line(0, c.chunks);
    PollCycle cycle(line, line, line);
    while (line.Elapsed() < 150) cycle.Listen(150 - line.Elapsed());
    ASSERT_TRUE(cycle.Run());
    ASSERT_EQ(line.statuses.size(), 1u) << c.name;
    EXPECT_EQ(line.statuses[0], c.status) << c.name;
    EXPECT_EQ(line.data, c.data.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.data}) << c.name;
    EXPECT_LT(line.Elapsed(), 160u) << c.name << ": shown at once, not waited for";
  }
}

// What the line brought, counted as the framing judged it: a reader of the
// test's own plays a known mix on the fake clock, listened to between 200 ms
// ticks as norq-read does. Whole frames (byte by byte, or in one packet),
// damaged ones, and bursts no frame can be proven in: too short, too long,
// frames run together, a stray byte after a frame. Only good frames of a
// card begin its stay; the rest neither begins one nor ends it.
TEST(PollCycle, CountsEveryBurstAsTheFramingJudgedIt) {
  using linekit::ScriptedLine;
  const std::vector<uint8_t> cardA = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  const std::vector<uint8_t> cardB = ValidFrame({0x0A, 0x0B, 0x0C, 0x0D, 0x0E});
  std::vector<uint8_t> damaged = cardA;
  damaged.back() ^= 0x01;
  std::vector<ScriptedLine::Arrival> arrivals;
  uint64_t at = 11000;
  // A burst every 100 ms: its bytes 1 ms apart, or all at once (a packet).
  const auto play = [&](const std::vector<uint8_t>& bytes, bool packet = false) {
    for (size_t i = 0; i < bytes.size(); ++i) arrivals.push_back({at + (packet ? 0 : i), bytes[i]});
    at += 100;
  };
  for (int i = 0; i < 10; ++i) play(cardA);
  for (int i = 0; i < 5; ++i) play(damaged);
  play(cardA, true);
  // A frame, and 10 ms after it a byte more: the frame, and a burst dropped.
  play(cardA);
  arrivals.push_back({at - 100 + 15, 0x55});
  at += 2000;  // the card has gone
  for (int i = 0; i < 3; ++i) play({0x12, 0x34, 0x56}, true);
  play({1, 2, 3, 4, 5, 6, 7, 8}, true);
  std::vector<uint8_t> runTogether;
  for (int i = 0; i < 4; ++i) runTogether.insert(runTogether.end(), cardB.begin(), cardB.end());
  play(runTogether, true);
  for (int i = 0; i < 5; ++i) play(cardB);
  const uint64_t endMs = at + 2000;

  struct Stays : transponder::CardPresence::Listener {
    std::vector<std::string> came;
    void CardCame(const std::string& data) override { came.push_back(data); }
    void CardLeft(const std::string&, transponder::CardPresence::Ending) override {}
  } stays;
  ScriptedLine line(10000, std::move(arrivals));
  transponder::CardPresence presence(stays);
  linekit::RecordedOutput output;
  PollCycle cycle(line, line, output, &presence);
  EXPECT_EQ(cycle.Counts().framesGood, 0u);
  for (uint64_t nextTick = 10000 + promised::kTickMs; line.Now() < endMs; nextTick += promised::kTickMs) {
    while (line.Now() < nextTick) cycle.Listen(static_cast<uint32_t>(nextTick - line.Now()));
    cycle.Run();
    nextTick = std::max(nextTick, line.Now() / promised::kTickMs * promised::kTickMs);
  }
  const transponder::LineCounts counts = cycle.Counts();
  EXPECT_EQ(counts.framesGood, 10u + 1 + 1 + 5);
  EXPECT_EQ(counts.framesDamaged, 5u);
  EXPECT_EQ(counts.burstsUnframed, 1u + 3 + 1 + 1) << "the stray byte, three short, one long, one run together";
  EXPECT_EQ(counts.stays, 2u);
  EXPECT_EQ(stays.came, (std::vector<std::string>{"12 34 56 78 9A", "0A 0B 0C 0D 0E"}));
  // Without a presence there are no stays to count.
  FakeLine fake(0, {{10, cardA}});
  PollCycle alone(fake, fake, fake);
  while (fake.Elapsed() < 150) alone.Listen(150 - fake.Elapsed());
  EXPECT_EQ(alone.Counts().framesGood, 1u);
  EXPECT_EQ(alone.Counts().stays, 0u);
}

// Thousands of frames of several cards, some of them rotations of each other
// (every rotation of a valid frame is valid), from readers at 45 ms to 1.2 s,
// whole, in pieces and in packets, read by a program held up at random
// moments, inside frames and between them, for up to several frame periods:
// no poll shows anything but a frame the reader sent as one. The rules, with
// the line's own arrival times, check every cycle.
TEST(PollCycle, NoHoldUpOfTheReadingProgramMakesAWrongCard) {
  using linekit::ScriptedLine;
  const std::vector<uint8_t> a = ValidFrame({0x11, 0x22, 0x33, 0x44, 0x55});
  std::vector<std::vector<uint8_t>> cards = {a, ValidFrame({0x9A, 0xBC, 0xDE, 0xF0, 0x12})};
  for (size_t by : {1, 3}) {
    std::vector<uint8_t> rotated(a.begin() + static_cast<long>(by), a.end());
    rotated.insert(rotated.end(), a.begin(), a.begin() + static_cast<long>(by));
    ASSERT_TRUE(linekit::IsOneValidFrame(rotated));
    cards.push_back(rotated);
  }
  std::mt19937 rng(20270101);
  const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // Phases of one card each, with the field empty between some of them.
  std::vector<ScriptedLine::Arrival> arrivals;
  linekit::LineTruth truth;
  struct Phase {
    uint64_t from, to;
    std::string shown;
  };
  std::vector<Phase> phases;
  uint64_t at = 100;
  int frames = 0;
  const int periods[] = {45, 60, 80, 120, 150, 300, 1000, 1200};
  while (frames < 12000) {
    const std::vector<uint8_t>& card = cards[static_cast<size_t>(uniform(0, 3))];
    const int period = periods[uniform(0, 7)];
    const int pattern = uniform(0, 3);  // whole, 3 + 3 at 5 ms, 2 + 4 at 16 ms, 16 ms packets
    const uint64_t from = at;
    const uint64_t until = at + static_cast<uint64_t>(uniform(1500, 4000));
    for (; at < until; ++frames) {
      for (size_t i = 0; i < 6; ++i) {
        uint64_t byteAt = at + i;
        if (pattern == 1 && i >= 3) byteAt += 5;
        if (pattern == 2 && i >= 2) byteAt += 16;
        if (pattern == 3) byteAt = (at + i + 15) / 16 * 16;
        arrivals.push_back({byteAt, card[i]});
        truth.Wrote({card[i]}, static_cast<double>(byteAt), static_cast<double>(byteAt));
      }
      at += static_cast<uint64_t>(period + uniform(-period / 10, period / 10));
    }
    phases.push_back({from, at, linekit::HexText(card)});
    at += static_cast<uint64_t>(uniform(0, 1) == 0 ? 0 : uniform(100, 2500));
  }
  // Held up at about one read in six, for 1 ms to 400 ms.
  std::deque<ScriptedLine::HoldUp> holdUps;
  for (uint64_t read = 0; read < 200000; read += static_cast<uint64_t>(uniform(1, 11))) {
    const auto when =
        uniform(0, 1) == 0 ? ScriptedLine::HoldUp::When::BeforeTaking : ScriptedLine::HoldUp::When::AfterLooking;
    holdUps.push_back({read, when, static_cast<uint32_t>(uniform(1, 400))});
  }

  ScriptedLine line(0, std::move(arrivals), std::move(holdUps));
  linekit::RecordedOutput output;
  linekit::CycleTracer tracer(line, line, output);
  PollCycle cycle(tracer, tracer, tracer);
  linekit::CycleRules rules(&truth, 0);
  int polls = 0, shown = 0;
  uint64_t nextTick = 200;
  const uint64_t end = at + 3000;
  while (line.Now() < end && !::testing::Test::HasFailure()) {
    while (line.Now() < nextTick) {
      tracer.NoteListen(static_cast<uint32_t>(nextTick - line.Now()));
      cycle.Listen(static_cast<uint32_t>(nextTick - line.Now()));
    }
    const uint64_t began = line.Now();
    output.statuses.clear();
    output.data.clear();
    tracer.NoteRun();
    ASSERT_TRUE(cycle.Run());
    const std::string status = output.Status();
    const std::string data = output.Data();
    for (const std::string& broken : rules.Check(tracer.Trace()))
      ADD_FAILURE() << "poll at " << began << " ms: " << broken;
    tracer.Reset();
    ++polls;
    if (status == kStatusDataOk) {
      ++shown;
      // The card of the phase under way, or of one just over.
      const bool played = std::any_of(phases.begin(), phases.end(), [&](const Phase& p) {
        return p.shown == data && p.from <= line.Now() && began <= p.to + 2000;
      });
      EXPECT_TRUE(played) << "poll at " << began << " ms showed " << data;
    }
    nextTick = std::max(nextTick + 200, line.Now() / 200 * 200 + 200);
  }
  std::cout << frames << " frames, " << polls << " polls, " << shown << " showed a card" << std::endl;
  EXPECT_GE(shown * 4, polls) << "held up this often, a card is still shown now and then";
}

// The same cycle on a real pseudo-terminal and the real clock.
class PollCycleOnPty : public ::testing::Test, public PollCycle::Output {
 protected:
  // No messages, and a wait for them a sleep; the rounds of messages counted.
  class CountingPump : public linekit::SleepingPump {
   public:
    void ProcessPending() override { ++calls; }
    int calls = 0;
  };

  void SetUp() override { ASSERT_EQ(line.Open(), 0) << line.link.LastError(); }
  void SetStatus(const std::string& s) override { status = s; }
  void SetDataAndRepaint(const std::string& s) override { data = s; }

  linekit::ReaderLine line;
  PtyPair& pty = line.pty;
  CountingPump pump;
  transponder::LinkLine reads{line.link, pump};
  PollCycle cycle{reads, pump, *this};
  std::string status, data;
};

TEST_F(PollCycleOnPty, PutsAFrameTogetherAcrossReads) {
  std::thread reader([&] {
    // Past the framing gap after the opening: what comes sooner may be the
    // tail of a frame begun before it.
    SleepMs(50);
    pty.WritePaced({0x01, 0x02});
    SleepMs(12);
    pty.WritePaced({0x03, 0x04, 0x05, 0x01});
  });
  cycle.Run();
  reader.join();
  EXPECT_EQ(status, kStatusDataOk);
  EXPECT_EQ(data, "01 02 03 04 05");
  // Messages are let in before the read; whether the pieces came in one read
  // or two a busy machine decides (the rule model checks a pump before each).
  EXPECT_GE(pump.calls, 1);
}

TEST_F(PollCycleOnPty, DamagedFrameThenSilence) {
  cycle.Listen(50);  // the line seen quiet after its opening
  pty.Write({0x01, 0x02, 0x03, 0x04, 0x05, 0x00});
  cycle.Run();
  EXPECT_EQ(status, kStatusDamaged);
  EXPECT_TRUE(data.empty());
  const double t0 = linekit::MonotonicMs();
  cycle.Run();
  EXPECT_EQ(status, kStatusNoTransponder);
  EXPECT_GE(linekit::MonotonicMs() - t0, 805.0);
}

// Bytes waiting at the opening may be a frame's tail and the next one's
// head: a frame counts once the line has been seen quiet after the opening.
TEST_F(PollCycleOnPty, AFrameWaitingAtTheOpeningIsNotTakenForOne) {
  const std::vector<uint8_t> tailAndHead = {0x56, 0x78, 0x9A, 0x92, 0x12, 0x34};
  ASSERT_TRUE(linekit::IsOneValidFrame(tailAndHead)) << "a rotation of a valid frame passes the check";
  pty.Write(tailAndHead);
  cycle.Run();
  EXPECT_EQ(status, kStatusNoTransponder);
  EXPECT_TRUE(data.empty());
  std::thread reader([&] {
    SleepMs(100);
    pty.Write(kFrame);
  });
  cycle.Run();
  reader.join();
  EXPECT_EQ(status, kStatusDataOk);
  EXPECT_EQ(data, "12 34 56 78 9A");
}

TEST_F(PollCycleOnPty, DeviceGoneEndsWithNoTransponderAndDoesNotSpin) {
  pty.CloseMaster();
  const double t0 = linekit::MonotonicMs();
  cycle.Run();
  const double took = linekit::MonotonicMs() - t0;
  EXPECT_EQ(status, kStatusNoTransponder);
  EXPECT_GE(took, 95.0);
  EXPECT_LT(took, 600.0);
  EXPECT_LE(pump.calls, 3);
}

}  // namespace
