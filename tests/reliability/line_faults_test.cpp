// Faults on the line, on a pseudo-terminal: the reader goes away, sends
// noise, floods the line, or is cut off by the end of a cycle's window.
// Every cycle is checked against the rules for the bytes it actually got.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "linekit/cycle_rules.h"
#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "linekit/reader_line.h"
#include "linekit/watched_cycle.h"
#include "transponder/poll_cycle.h"
#include "transponder/serial_link.h"

using linekit::CycleRecord;
using linekit::IsOneValidFrame;
using linekit::MonotonicMs;
using linekit::PtyPair;
using linekit::SleepMs;
using linekit::ValidFrame;
using linekit::WatchedCycle;
using transponder::kStatusDamaged;
using transponder::kStatusDataOk;
using transponder::kStatusNoTransponder;
using transponder::SerialLink;

namespace {

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to)};
}

// The quiet the cycle promises between two bursts.
constexpr double kPromisedGapMs = 35;

uint32_t NoiseSeed() {
  if (const char* given = std::getenv("NORQ_NOISE_SEED"))
    return static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

class LineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(line.Open(), 0) << link.LastError();
    recorder = std::make_unique<WatchedCycle>(link);
  }

  // Adds a test failure, prefixed with context, for every rule the cycle
  // broke; the cycles of one line in turn, each line with rules of its own.
  static void ExpectFollowsTheRules(linekit::CycleRules& rules, const CycleRecord& record, const std::string& context) {
    for (const std::string& broken : rules.Check(record.trace))
      ADD_FAILURE() << context << " (" << record.Received().size() << " bytes read): " << broken;
  }
  void ExpectFollowsTheRules(const CycleRecord& record, const std::string& context) {
    ExpectFollowsTheRules(rules, record, context);
  }

  // Runs cycles until the writer is done and a cycle has heard nothing.
  // listenMs, when given, says how long to listen to the line between two
  // cycles, as the programs do between their ticks.
  static std::vector<CycleRecord> RunUntilQuiet(WatchedCycle& cycle, const std::atomic<bool>& writerDone, int maxCycles,
                                                const std::function<double()>& listenMs = {}) {
    std::vector<CycleRecord> cycles;
    while (static_cast<int>(cycles.size()) < maxCycles) {
      const bool doneBefore = writerDone.load();
      if (listenMs && !cycles.empty()) cycle.ListenUntil(MonotonicMs() + listenMs());
      cycles.push_back(cycle.Record());
      if (doneBefore && cycles.back().trace.All().empty()) break;
    }
    return cycles;
  }
  std::vector<CycleRecord> RunUntilQuiet(const std::atomic<bool>& writerDone, int maxCycles,
                                         const std::function<double()>& listenMs = {}) {
    return RunUntilQuiet(*recorder, writerDone, maxCycles, listenMs);
  }

  // Judged and discarded alike, in the order they came.
  static std::vector<uint8_t> AllReceived(const std::vector<CycleRecord>& cycles) {
    std::vector<uint8_t> all;
    for (const CycleRecord& c : cycles) {
      const std::vector<uint8_t> bytes = c.trace.All();
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  }

  linekit::ReaderLine line;
  PtyPair& pty = line.pty;
  SerialLink& link = line.link;
  std::unique_ptr<WatchedCycle> recorder;
  linekit::CycleRules rules;
};

TEST_F(LineFaults, DeviceGoneWhileCyclesRunEndsEachCycleQuietly) {
  std::atomic<bool> gone{false};
  std::atomic<double> goneAt{0};
  std::thread reader([&] {
    for (int i = 0; i < 8; ++i) {
      pty.Write(ValidFrame({0x10, 0x20, 0x30, 0x40, static_cast<uint8_t>(i)}));
      SleepMs(60);
    }
    pty.WritePaced({0xAA, 0xBB, 0xCC});  // the cable is pulled mid-frame
    goneAt = MonotonicMs();
    pty.CloseMaster();
    gone = true;
  });

  std::vector<CycleRecord> cycles;
  int afterGone = 0;
  while (afterGone < 8 && cycles.size() < 100) {
    const bool wasGone = gone.load();
    cycles.push_back(recorder->Record());
    if (wasGone) ++afterGone;
  }
  reader.join();

  int dataOk = 0;
  for (size_t i = 0; i < cycles.size(); ++i) {
    const CycleRecord& c = cycles[i];
    ExpectFollowsTheRules(c, "cycle " + std::to_string(i));
    if (c.status == kStatusDataOk) ++dataOk;
    if (c.startMs <= goneAt.load()) continue;
    // Started with the device gone: every read fails at once, and the
    // cycle waits out its window instead of spinning through it.
    EXPECT_EQ(c.status, kStatusNoTransponder) << "cycle " << i;
    EXPECT_TRUE(c.Received().empty()) << "cycle " << i;
    for (int n : c.Reads()) EXPECT_EQ(n, -1) << "cycle " << i;
    EXPECT_LE(c.Pumps(), 3) << "cycle " << i;
    EXPECT_GE(c.Waits(), 1) << "cycle " << i;
    EXPECT_GE(c.Ms(), 95.0) << "cycle " << i;
    EXPECT_LT(c.Ms(), 400.0) << "cycle " << i;
  }
  EXPECT_GE(dataOk, 6) << "the frames before the device went";
  EXPECT_EQ(afterGone, 8);
  EXPECT_FALSE(link.LastError().empty());
}

// One piece of what the noisy reader sends, and the pause after it.
struct Chunk {
  std::vector<uint8_t> bytes;
  bool paced;  // at the line's character rate, else all at once
  double gapMs;
};

std::vector<Chunk> MakeNoise(std::mt19937& rng, int count) {
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto randomBytes = [&](int n) {
    std::vector<uint8_t> b(static_cast<size_t>(n));
    for (uint8_t& x : b) x = static_cast<uint8_t>(uniform(0, 255));
    return b;
  };
  auto frame = [&] {
    const std::vector<uint8_t> data = randomBytes(5);
    return ValidFrame(data);
  };
  std::vector<Chunk> chunks;
  for (int i = 0; i < count; ++i) {
    Chunk c;
    const int kind = uniform(0, 99);
    if (kind < 45) {
      c.bytes = frame();
    } else if (kind < 60) {
      c.bytes = frame();
      c.bytes[static_cast<size_t>(uniform(0, 5))] ^= static_cast<uint8_t>(1 << uniform(0, 7));
    } else if (kind < 70) {
      const std::vector<uint8_t> f = frame();
      c.bytes = Slice(f, 0, static_cast<size_t>(uniform(1, 5)));
    } else if (kind < 96) {
      c.bytes = randomBytes(uniform(1, 12));
    } else {
      c.bytes = randomBytes(uniform(13, 260));
    }
    c.paced = uniform(0, 99) < 10;
    // Around the link's 4 ms and the cycle's resynchronisation gap.
    const int gapKind = uniform(0, 99);
    if (gapKind < 25) {
      c.gapMs = uniform(0, 3);  // runs into the next chunk in one read
    } else if (gapKind < 58) {
      c.gapMs = uniform(5, 22);  // a read of its own, joined to what came before
    } else if (gapKind < 98) {
      c.gapMs = uniform(55, 70);  // the line falls quiet: the next chunk starts afresh
    } else {
      c.gapMs = uniform(60, 200);  // past the window: a read waits for it
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// 1300 pieces of noise, which reach every outcome and every rule of the
// model many times, on four lines side by side: the cycles on one line know
// nothing of the others, so the four quarters show what one long run would,
// in a quarter of the time.
TEST_F(LineFaults, NoiseIsJudgedCycleByCycleAndNothingIsLost) {
  const uint32_t seed = NoiseSeed();
  std::cout << "noise seed " << seed << " (NORQ_NOISE_SEED=" << seed << " repeats it)" << std::endl;
  RecordProperty("noise_seed", std::to_string(seed));
  SCOPED_TRACE("noise seed " + std::to_string(seed));

  struct NoisyLine {
    linekit::ReaderLine line;
    std::unique_ptr<WatchedCycle> recorder;
    linekit::CycleRules rules;
    std::vector<Chunk> chunks;
    std::vector<uint8_t> sent;
    std::atomic<bool> done{false};
    std::vector<CycleRecord> cycles;
    std::mt19937 listenRng;
  };
  constexpr int kLines = 4;
  constexpr int kChunksPerLine = 1300 / kLines;
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<NoisyLine>> lines;
  for (int i = 0; i < kLines; ++i) {
    auto noisy = std::make_unique<NoisyLine>();
    ASSERT_EQ(noisy->line.Open(), 0) << noisy->line.link.LastError();
    noisy->recorder = std::make_unique<WatchedCycle>(noisy->line.link);
    noisy->chunks = MakeNoise(rng, kChunksPerLine);
    for (const Chunk& c : noisy->chunks) noisy->sent = Concat(std::move(noisy->sent), c.bytes);
    noisy->listenRng.seed(seed + 1 + static_cast<uint32_t>(i));
    lines.push_back(std::move(noisy));
  }

  const double t0 = MonotonicMs();
  std::vector<std::thread> threads;
  for (auto& noisy : lines) {
    NoisyLine& l = *noisy;
    threads.emplace_back([&l] {
      for (const Chunk& c : l.chunks) {
        if ((c.paced ? l.line.pty.WritePaced(c.bytes) : l.line.pty.Write(c.bytes)) != 0) break;
        if (c.gapMs > 0) SleepMs(c.gapMs);
      }
      l.done = true;
    });
    // Half the cycles back to back, the others after a listen of up to 60 ms.
    threads.emplace_back([&l] {
      l.cycles = RunUntilQuiet(*l.recorder, l.done, 20000, [&l] {
        const int ms = std::uniform_int_distribution<int>(-60, 60)(l.listenRng);
        return ms > 0 ? ms : 0.0;
      });
    });
  }
  for (std::thread& t : threads) t.join();
  const double took = MonotonicMs() - t0;

  size_t cycleCount = 0, bytes = 0;
  int dataOk = 0, damaged = 0, none = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    NoisyLine& l = *lines[n];
    // Data shown as good is six bytes that were sent in a row, never bytes
    // from here and there; which burst each cycle must show, the rules say.
    std::set<std::string> framesInTheStream;
    for (size_t at = 0; at + 6 <= l.sent.size(); ++at) {
      const std::vector<uint8_t> six = Slice(l.sent, at, at + 6);
      if (IsOneValidFrame(six)) framesInTheStream.insert(linekit::HexText(six));
    }
    for (size_t i = 0; i < l.cycles.size(); ++i) {
      const CycleRecord& c = l.cycles[i];
      const std::string where = "line " + std::to_string(n) + ", cycle " + std::to_string(i);
      ExpectFollowsTheRules(l.rules, c, where);
      EXPECT_LT(c.Ms(), 1500.0) << where;
      if (c.status == kStatusDataOk) {
        EXPECT_EQ(framesInTheStream.count(c.data), 1u) << where << ": " << c.data;
        ++dataOk;
      }
      if (c.status == kStatusDamaged) ++damaged;
      if (c.status == kStatusNoTransponder) ++none;
      if (::testing::Test::HasFailure()) return;  // one cycle's story is enough
    }
    const std::vector<uint8_t> received = AllReceived(l.cycles);
    EXPECT_EQ(received.size(), l.sent.size()) << "line " << n;
    EXPECT_TRUE(received == l.sent) << "line " << n << ": the link lost, duplicated or reordered bytes";
    cycleCount += l.cycles.size();
    bytes += l.sent.size();
  }

  std::cout << cycleCount << " cycles on " << kLines << " lines in " << static_cast<int>(took) << " ms, " << bytes
            << " bytes: " << dataOk << " Daten OK, " << damaged << " Fehler, " << none << " kein Transponder im Feld"
            << std::endl;
  EXPECT_GE(cycleCount, 400u);
  // The mix reaches every outcome many times, else the test proves little.
  EXPECT_GE(dataOk, 100);
  EXPECT_GE(damaged, 30);
  EXPECT_GE(none, 200);
}

TEST_F(LineFaults, BurstOverTwoHundredBytesIsDiscardedUntilTheLineFallsQuiet) {
  struct Case {
    const char* name;
    std::vector<uint8_t> burst;
    std::vector<uint8_t> after;           // written 150 ms after the burst
    std::vector<std::vector<int>> reads;  // per cycle
    std::vector<std::string> statuses;
  };
  std::vector<uint8_t> noise(450);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::vector<uint8_t> frame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  // The first read's 200 bytes are judged at once; the next cycle drops the
  // rest until the line has been quiet for the gap, then waits for a frame.
  const Case cases[] = {
      {"200 bytes, at once a frame",
       Concat(Slice(noise, 0, 200), frame),
       {},
       {{200}, {6, 0, 0}},
       {kStatusNoTransponder, kStatusNoTransponder}},
      {"450 bytes", noise, {}, {{200}, {200, 50, 0, 0}}, {kStatusNoTransponder, kStatusNoTransponder}},
      {"201 bytes", Slice(noise, 0, 201), {}, {{200}, {1, 0, 0}}, {kStatusNoTransponder, kStatusNoTransponder}},
      // Last: behind a frame the polls wait longer, for a reader that repeats it slowly.
      {"200 bytes, a pause, a frame",
       Slice(noise, 0, 200),
       frame,
       {{200}, {0, 6}},
       {kStatusNoTransponder, kStatusDataOk}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a line that has fallen quiet after the last, as the
    // program sees it: listening.
    recorder->ListenUntil(MonotonicMs() + kPromisedGapMs + 20);
    ASSERT_EQ(pty.Write(c.burst), 0);
    std::thread later([&] {
      if (c.after.empty()) return;
      SleepMs(150);
      pty.Write(c.after);
    });
    std::vector<CycleRecord> cycles;
    for (size_t i = 0; i < c.statuses.size(); ++i) cycles.push_back(recorder->Record());
    later.join();
    for (size_t i = 0; i < cycles.size(); ++i) {
      ExpectFollowsTheRules(cycles[i], "cycle " + std::to_string(i));
      EXPECT_EQ(cycles[i].Reads(), c.reads[i]) << "cycle " << i;
      EXPECT_EQ(cycles[i].status, c.statuses[i]) << "cycle " << i;
    }
    EXPECT_TRUE(AllReceived(cycles) == Concat(c.burst, c.after));
  }
}

TEST_F(LineFaults, SteadyStreamWithoutGapsIsDroppedWhileCyclesKeepTheirPace) {
  // Frames back to back at the character rate for about three seconds.
  std::vector<uint8_t> sent;
  for (int i = 0; sent.size() < 2600; ++i)
    sent = Concat(std::move(sent), ValidFrame({0x01, 0x02, 0x03, 0x04, static_cast<uint8_t>(i)}));

  std::atomic<bool> done{false};
  std::atomic<double> streamEnd{1e300};
  std::thread reader([&] {
    pty.WritePaced(sent);
    streamEnd = MonotonicMs();
    done = true;
  });
  const double t0 = MonotonicMs();
  const std::vector<CycleRecord> cycles = RunUntilQuiet(done, 1000);
  reader.join();
  const double took = MonotonicMs() - t0;

  std::ostringstream sizes;
  for (size_t i = 0; i < cycles.size(); ++i) {
    const CycleRecord& c = cycles[i];
    ExpectFollowsTheRules(c, "cycle " + std::to_string(i));
    sizes << c.Received().size() << ' ';
    if (c.endMs >= streamEnd.load()) continue;
    // While the stream flows a cycle always has bytes, and the first burst
    // is judged at once; what follows it without a quiet is dropped, each
    // cycle for as long as it waits for a frame, so the cycles keep their
    // pace and show nothing but perhaps the stream's first frame.
    EXPECT_GE(c.Received().size(), 6u) << "cycle " << i;
    EXPECT_LT(c.Ms(), 900.0) << "cycle " << i;
    if (c.status == kStatusDataOk) {
      EXPECT_EQ(c.data, linekit::HexText(Slice(sent, 0, 6))) << "cycle " << i;
    }
    if (i > 0) {
      EXPECT_EQ(c.status, kStatusNoTransponder) << "cycle " << i;
    }
  }
  std::cout << cycles.size() << " cycles in " << static_cast<int>(took) << " ms, bytes per cycle: " << sizes.str()
            << std::endl;
  EXPECT_TRUE(AllReceived(cycles) == sent) << "the link lost, duplicated or reordered bytes";
  EXPECT_GE(cycles.size(), 5u);
}

TEST_F(LineFaults, FrameCutByTheEndOfAWindowIsNotPutTogether) {
  const std::vector<uint8_t> a = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  const std::vector<uint8_t> b = ValidFrame({0x01, 0x02, 0x03, 0x04, 0x05});
  const std::vector<uint8_t> c = ValidFrame({0xA0, 0xB1, 0xC2, 0xD3, 0xE4});
  // The tail of a and the head of b make six bytes whose check fails.
  const std::vector<uint8_t> tailThenHead = Concat(Slice(a, 3, 6), Slice(b, 0, 3));
  ASSERT_FALSE(IsOneValidFrame(tailThenHead));

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> writes;  // written before each cycle
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"three bytes, the rest after the cycle",
       {Slice(a, 0, 3), Slice(a, 3, 6), b},
       {kStatusNoTransponder, kStatusNoTransponder, kStatusDataOk}},
      {"five bytes, the last with the next frame",
       {Slice(a, 0, 5), Concat(Slice(a, 5, 6), b), c},
       {kStatusNoTransponder, kStatusNoTransponder, kStatusDataOk}},
      {"a cycle starting mid-frame",
       {tailThenHead, Slice(b, 3, 6), c},
       {kStatusDamaged, kStatusNoTransponder, kStatusDataOk}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t i = 0; i < k.writes.size(); ++i) {
      // The line falls quiet between the writes, as between a reader's
      // frames, and is listened to meanwhile.
      recorder->ListenUntil(MonotonicMs() + kPromisedGapMs + 20);
      ASSERT_EQ(pty.Write(k.writes[i]), 0);
      const CycleRecord r = recorder->Record();
      ExpectFollowsTheRules(r, "cycle " + std::to_string(i));
      EXPECT_TRUE(r.Received() == k.writes[i]) << "cycle " << i << " judges only its own bytes";
      EXPECT_EQ(r.status, k.statuses[i]) << "cycle " << i;
    }
  }
}

}  // namespace
