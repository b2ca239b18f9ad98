#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "linekit/burst_writer.h"
#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"
#include "linekit/write_trace.h"
#include "tests/support/test_files.h"
#include "transponder/frame.h"
#include "transponder/serial_link.h"

using linekit::MonotonicMs;
using linekit::SimProcess;
using linekit::SleepMs;
using linekit::TempDir;
using linekit::ValidFrame;
using testing_support::ReadAll;
using transponder::SerialLink;

namespace {

const std::vector<uint8_t> kData = {0x01, 0x02, 0x03, 0x04, 0x05};
const std::vector<uint8_t> kDefaultCard = {0x12, 0x34, 0x56, 0x78, 0x9A};

struct TimedByte {
  double ms;
  uint8_t value;
};

// Bytes that arrived close together: one frame, or one half of a split frame.
struct Burst {
  double firstMs = 0;
  double lastMs = 0;
  std::vector<uint8_t> bytes;
};

// Starts the simulator and opens its device the way a plain serial program
// would: raw, non-blocking, without flushing what is already queued.
class ReaderSimTest : public ::testing::Test {
 protected:
  ~ReaderSimTest() override {
    if (device_ >= 0) close(device_);
  }

  void StartSim(const std::vector<std::string>& args) {
    ASSERT_EQ(sim_.Start(NORQ_READER_SIM, args), 0);
    path_ = sim_.ReadFirstLine();
    ASSERT_FALSE(path_.empty()) << "no device path; stderr: " << sim_.StderrText();
  }

  void OpenDevice() {
    device_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(device_, 0) << path_;
    termios tio{};
    ASSERT_EQ(tcgetattr(device_, &tio), 0);
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(device_, TCSANOW, &tio), 0);
  }

  void StartAndOpen(const std::vector<std::string>& args) {
    StartSim(args);
    if (!HasFatalFailure()) OpenDevice();
  }

  // Reads until maxBytes have come or timeoutMs has passed.
  std::vector<TimedByte> Collect(size_t maxBytes, double timeoutMs) {
    std::vector<TimedByte> got;
    const double giveUp = MonotonicMs() + timeoutMs;
    while (got.size() < maxBytes) {
      const double left = giveUp - MonotonicMs();
      if (left <= 0) break;
      pollfd pfd{device_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left) + 1) <= 0) continue;
      uint8_t buffer[256];
      const ssize_t n = read(device_, buffer, std::min(sizeof buffer, maxBytes - got.size()));
      if (n <= 0) break;
      const double now = MonotonicMs();
      for (ssize_t i = 0; i < n; ++i) got.push_back({now, buffer[i]});
    }
    return got;
  }

  // Bytes that one read took, and when they can have come: after the read
  // before it began (which found nothing more) and before this one ended.
  // The two are close together unless this reader was held up, and then
  // the bytes' arrival is known only that roughly.
  struct Arrival {
    double after;
    double by;
    std::vector<uint8_t> bytes;
    double Width() const { return by - after; }
  };

  // Looks at the line every fifth of a millisecond until maxBytes have come
  // or timeoutMs has passed.
  std::vector<Arrival> Watch(size_t maxBytes, double timeoutMs) {
    std::vector<Arrival> got;
    size_t total = 0;
    const double giveUp = MonotonicMs() + timeoutMs;
    double previousLook = MonotonicMs();
    while (total < maxBytes && MonotonicMs() < giveUp) {
      const double look = MonotonicMs();
      uint8_t buffer[256];
      const size_t wanted = std::min(sizeof buffer, maxBytes - total);
      const ssize_t n = read(device_, buffer, wanted);
      const double done = MonotonicMs();
      if (n > 0) {
        got.push_back({previousLook, done, std::vector<uint8_t>(buffer, buffer + n)});
        total += static_cast<size_t>(n);
      }
      // A read cut short by its size left older bytes behind.
      if (n < static_cast<ssize_t>(wanted)) previousLook = look;
      if (n <= 0) SleepMs(0.2);
    }
    return got;
  }

  // Frames of a known length, cut from the stream in order.
  std::vector<std::vector<TimedByte>> CollectFrames(size_t frames, size_t length, double timeoutMs) {
    const std::vector<TimedByte> got = Collect(frames * length, timeoutMs);
    std::vector<std::vector<TimedByte>> cut;
    for (size_t i = 0; i + length <= got.size(); i += length)
      cut.emplace_back(got.begin() + static_cast<long>(i), got.begin() + static_cast<long>(i + length));
    return cut;
  }

  static std::vector<Burst> Bursts(const std::vector<TimedByte>& bytes, double quietMs) {
    std::vector<Burst> bursts;
    for (const TimedByte& b : bytes) {
      if (bursts.empty() || b.ms - bursts.back().lastMs > quietMs) bursts.push_back({b.ms, b.ms, {}});
      bursts.back().lastMs = b.ms;
      bursts.back().bytes.push_back(b.value);
    }
    return bursts;
  }

  static std::vector<uint8_t> Values(const std::vector<TimedByte>& bytes) {
    std::vector<uint8_t> values;
    for (const TimedByte& b : bytes) values.push_back(b.value);
    return values;
  }

  SimProcess sim_;
  std::string path_;
  int device_ = -1;
};

// ---- What each mode puts on the line ----

struct ModeCase {
  const char* mode;
  size_t length;
  std::vector<uint8_t> startsWith;
  bool checkByteValid;  // only looked at for six-byte frames
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }

class ModeTest : public ReaderSimTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, FramesHaveTheModesShape) {
  const ModeCase& c = GetParam();
  StartAndOpen({"--mode", c.mode, "--data", "01:02:03:04:05", "--interval", "150"});
  ASSERT_FALSE(HasFatalFailure());

  // Frames come 150 ms apart; anything quieter than 30 ms ends one, so only
  // a reader held up for 120 ms would see two as one.
  const std::vector<Burst> bursts = Bursts(Collect(5 * c.length, 2500), 30);
  ASSERT_EQ(bursts.size(), 5u);
  for (const Burst& burst : bursts) {
    ASSERT_EQ(burst.bytes.size(), c.length);
    EXPECT_TRUE(std::equal(c.startsWith.begin(), c.startsWith.end(), burst.bytes.begin()));
    if (c.length == transponder::kFrameLength) {
      EXPECT_EQ(transponder::FrameIsValid(burst.bytes.data()), c.checkByteValid);
    }
  }
  // The given interval, not the default 300 ms. Over three intervals (the
  // first frame may have waited in the queue), a reader late for one frame
  // moves the mean by a third of it.
  const double interval = (bursts[4].firstMs - bursts[1].firstMs) / 3;
  EXPECT_GT(interval, 100);
  EXPECT_LT(interval, 250);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{"valid", 6, ValidFrame(kData), true},
                                           ModeCase{"damaged", 6, kData, false}, ModeCase{"short", 5, kData, false},
                                           ModeCase{"long", 7, ValidFrame(kData), false}),
                         [](const auto& info) { return std::string(info.param.mode); });

// ---- USB packets ----

TEST_F(ReaderSimTest, PacketsHandBytesOverOnlyAtMultiplesOfTheirPeriod) {
  StartAndOpen(
      {"--mode", "split", "--split-pause", "2", "--interval", "107", "--packet", "16", "--data", "0102030405"});
  ASSERT_FALSE(HasFatalFailure());
  // Frames of 8.9 ms (with the 2 ms pause) at an interval that is no
  // multiple of 16: some fall in one packet, some straddle two, and packets
  // start whole periods apart. Only what the reader saw to the millisecond
  // is judged against the grid: the reads this reader made on time. A
  // reader held up sees a packet late, never early, and sees no packet at
  // all between two packets, so the counts below hold for every read.
  constexpr size_t kFrames = 12;
  struct Take {
    std::vector<Arrival> arrivals;  // without the first frame, which may have waited in the queue
    std::vector<uint8_t> values;
    std::vector<double> onTime;  // when each arrival known to the millisecond came
    size_t inOne = 0;            // arrivals of one whole frame
    size_t part = 0;             // arrivals of part of a frame
    size_t onGrid = 0;           // of onTime, the most on one phase of the 16 ms grid
    bool Judgeable() const { return values.size() == (kFrames - 1) * 6 && onTime.size() >= 8; }
  };
  auto takeOne = [&] {
    Take t;
    size_t skipped = 0;
    for (Arrival& a : Watch(kFrames * 6, 3000)) {
      if (skipped < 6) {
        skipped += a.bytes.size();
        if (skipped <= 6) continue;
        a.bytes.erase(a.bytes.begin(), a.bytes.end() - static_cast<long>(skipped - 6));
        skipped = 6;
      }
      t.values.insert(t.values.end(), a.bytes.begin(), a.bytes.end());
      if (a.Width() < 1.0) t.onTime.push_back(a.after + a.Width() / 2);
      if (a.bytes.size() == 6) ++t.inOne;
      if (a.bytes.size() < 6) ++t.part;
      t.arrivals.push_back(std::move(a));
    }
    for (double reference : t.onTime) {
      size_t near = 0;
      for (double at : t.onTime) {
        const double phase = std::fmod(at - reference + 1600.0, 16.0);
        near += phase < 1.5 || phase > 14.5 ? 1 : 0;
      }
      t.onGrid = std::max(t.onGrid, near);
    }
    return t;
  };
  // On a busy machine one take may have too few reads on time to judge.
  Take t = takeOne();
  for (int again = 0; again < 2 && t.Judgeable() && t.onGrid * 4 < t.onTime.size() * 3; ++again) t = takeOne();
  for (int again = 0; again < 2 && !t.Judgeable(); ++again) t = takeOne();

  ASSERT_EQ(t.values.size(), (kFrames - 1) * 6);
  for (size_t f = 0; f + 1 < kFrames; ++f)
    EXPECT_EQ(std::vector<uint8_t>(t.values.begin() + 6 * f, t.values.begin() + 6 * f + 6), ValidFrame(kData));
  EXPECT_LE(t.arrivals.size(), 2 * (kFrames - 1)) << "a frame comes in at most two packets, never byte by byte";
  EXPECT_GE(t.inOne, 1u) << "some frames fall in one packet";
  EXPECT_GE(t.part, 1u) << "some frames straddle a packet boundary";
  std::printf("%zu arrivals, %zu seen on time, %zu of those on one 16 ms grid\n", t.arrivals.size(), t.onTime.size(),
              t.onGrid);
  if (t.onTime.size() < 8) GTEST_SKIP() << "only " << t.onTime.size() << " reads on time in three takes";
  EXPECT_GE(t.onGrid * 4, t.onTime.size() * 3)
      << t.onGrid << " of " << t.onTime.size() << " packets seen on time on one 16 ms grid";
}

// ---- Split frames ----

struct SplitCase {
  const char* name;
  std::vector<std::string> extraArgs;
  double pauseMs;
  size_t at;  // bytes before the pause
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTest : public ReaderSimTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, HalvesComeWithTheLineQuietBetween) {
  const SplitCase& c = GetParam();
  std::vector<std::string> args = {"--mode", "split", "--data", "0102030405", "--interval", "200"};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  StartAndOpen(args);
  ASSERT_FALSE(HasFatalFailure());

  const auto frames = CollectFrames(3, 6, 2000);
  ASSERT_EQ(frames.size(), 3u);
  double widestGap = 0;
  for (const auto& frame : frames) {
    EXPECT_EQ(Values(frame), ValidFrame(kData));
    const double gap = frame[c.at].ms - frame[c.at - 1].ms;
    widestGap = std::max(widestGap, gap);
    EXPECT_LT(frame[5].ms - frame[0].ms, 100);
    EXPECT_LT(frame[c.at - 1].ms - frame[0].ms, 30);
    EXPECT_LT(frame[5].ms - frame[c.at].ms, 30);
  }
  // A reader woken late for the first half sees a shorter gap, never a longer one.
  EXPECT_GT(widestGap, c.pauseMs - 3);
  EXPECT_LT(widestGap, c.pauseMs + 60);
}

INSTANTIATE_TEST_SUITE_P(Pauses, SplitTest,
                         ::testing::Values(SplitCase{"DefaultPause", {}, 20, 3},
                                           SplitCase{"GivenPause", {"--split-pause", "45"}, 45, 3},
                                           SplitCase{"OneThenFive", {"--split-at", "1"}, 20, 1},
                                           SplitCase{"FiveThenOne", {"--split-at", "5", "--split-pause", "8"}, 8, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Silence, pacing, timing ----

TEST_F(ReaderSimTest, SilenceSendsNothing) {
  StartAndOpen({"--mode", "silence"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Collect(1, 800).empty());
  EXPECT_TRUE(sim_.Running());
}

TEST_F(ReaderSimTest, BytesOfAFrameArePacedAtTheCharacterTime) {
  StartAndOpen({"--mode", "valid", "--interval", "100"});
  ASSERT_FALSE(HasFatalFailure());
  const auto frames = CollectFrames(4, 6, 2000);
  ASSERT_EQ(frames.size(), 4u);
  // Six characters of 1.146 ms: 5.7 ms from the first to the last. The widest
  // of several frames is taken, since a late wake-up of this reader on the
  // first byte makes one frame look shorter.
  double widest = 0;
  for (const auto& frame : frames) {
    const double span = frame[5].ms - frame[0].ms;
    widest = std::max(widest, span);
    EXPECT_LT(span, 40) << "a frame must not dribble out";
  }
  EXPECT_GT(widest, 4.0);
}

TEST_F(ReaderSimTest, CountedRunKeepsTimeAndEnds) {
  // 21 frames 50 ms apart: frame 2 to frame 21 is 19 intervals, 950 ms.
  // Sleeping 50 ms after each frame instead would add 19 x 5.7 ms.
  StartAndOpen({"--mode", "valid", "--interval", "50", "--count", "21"});
  ASSERT_FALSE(HasFatalFailure());
  const auto frames = CollectFrames(22, 6, 3000);
  ASSERT_EQ(frames.size(), 21u) << "exactly the frames counted, the last one whole";
  const double span = frames[20][0].ms - frames[1][0].ms;
  EXPECT_GT(span, 930);
  EXPECT_LT(span, 1020);
  EXPECT_EQ(sim_.WaitExit(3000), 0);
}

// The intervals a jittered reader plans, from its --verbose lines: what the
// clock does on a loaded machine is not asked here.
std::vector<double> PlannedIntervals(const std::string& verbose) {
  std::vector<double> starts;
  std::istringstream lines(verbose);
  for (std::string line; std::getline(lines, line);)
    if (line.find("valid") != std::string::npos) starts.push_back(std::stod(line));
  std::vector<double> intervals;
  for (size_t i = 1; i < starts.size(); ++i) intervals.push_back((starts[i] - starts[i - 1]) * 1000);
  return intervals;
}

TEST_F(ReaderSimTest, JitterMovesEachIntervalWithinItsRangeAndASeedRepeatsIt) {
  std::vector<std::vector<double>> runs;
  for (const char* seed : {"7", "7", "8"}) {
    SimProcess sim;
    ASSERT_EQ(sim.Start(NORQ_READER_SIM, {"--mode", "valid", "--interval", "50", "--jitter", "10", "--seed", seed,
                                          "--count", "21", "--verbose"}),
              0);
    ASSERT_EQ(sim.WaitExit(5000), 0) << sim.StderrText();
    runs.push_back(PlannedIntervals(sim.StderrText()));
    ASSERT_EQ(runs.back().size(), 20u) << sim.StderrText();
  }
  const auto [lowest, highest] = std::minmax_element(runs[0].begin(), runs[0].end());
  EXPECT_GE(*lowest, 40 - 0.002);
  EXPECT_LE(*highest, 60 + 0.002);
  EXPECT_GT(*highest - *lowest, 5) << "twenty intervals that hardly differ";
  for (size_t i = 0; i < runs[0].size(); ++i) EXPECT_NEAR(runs[0][i], runs[1][i], 0.002) << "interval " << i;
  EXPECT_NE(runs[0], runs[2]) << "another seed, other intervals";
}

// ---- Scenarios ----

TEST_F(ReaderSimTest, ScriptPlaysItsPhasesInTurnAndLoops) {
  // One round: valid at 0, 100, 200, 300 ms; quiet until 1000; damaged at
  // 1000, 1100, 1200; again from 1300.
  StartAndOpen({"--script", "valid=0102030405:400,silence:600,damaged=0A0B0C0D0E:300", "--interval", "100"});
  ASSERT_FALSE(HasFatalFailure());
  const auto frames = CollectFrames(14, 6, 4000);
  ASSERT_EQ(frames.size(), 14u);

  const std::vector<uint8_t> damagedData = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  std::string kinds;
  for (const auto& frame : frames) {
    const std::vector<uint8_t> bytes = Values(frame);
    const bool valid = transponder::FrameIsValid(bytes.data());
    if (valid && std::equal(kData.begin(), kData.end(), bytes.begin()))
      kinds += 'v';
    else if (!valid && std::equal(damagedData.begin(), damagedData.end(), bytes.begin()))
      kinds += 'd';
    else
      kinds += '?';
  }
  EXPECT_EQ(kinds, "vvvvdddvvvvddd");
  const double quiet = frames[4][0].ms - frames[3][0].ms;
  EXPECT_GT(quiet, 650);
  EXPECT_LT(quiet, 800);
  const double loop = frames[11][0].ms - frames[4][0].ms;  // damaged at 1000 to damaged at 2300
  EXPECT_GT(loop, 1250);
  EXPECT_LT(loop, 1350);
}

TEST_F(ReaderSimTest, NoArgumentsPlaysACardAtTheDefaultInterval) {
  StartAndOpen({});
  ASSERT_FALSE(HasFatalFailure());
  const auto frames = CollectFrames(7, 6, 3500);
  ASSERT_EQ(frames.size(), 7u);
  for (const auto& frame : frames) EXPECT_EQ(Values(frame), ValidFrame(kDefaultCard));
  // 300 ms: the mean of five intervals, which a reader late for one frame
  // moves by a fifth of its delay.
  const double interval = (frames[6][0].ms - frames[1][0].ms) / 5;
  EXPECT_GT(interval, 270);
  EXPECT_LT(interval, 340);
}

// ---- The device as the program under test uses it ----

TEST_F(ReaderSimTest, DeviceCanBeOpenedAndClosedAgainAndAgain) {
  StartSim({"--mode", "valid", "--interval", "100"});
  ASSERT_FALSE(HasFatalFailure());
  TempDir lockDir;
  ASSERT_FALSE(lockDir.Path().empty());
  for (int round = 0; round < 3; ++round) {
    SerialLink link(lockDir.Path());
    ASSERT_EQ(link.Open(path_), 0) << "round " << round << ": " << link.LastError();
    // What queued while the device was closed comes first; then one frame per read.
    bool sawFrame = false;
    for (int read = 0; read < 10 && !sawFrame; ++read) {
      uint8_t buffer[SerialLink::kMaxRead];
      const int n = link.Read(buffer, SerialLink::kMaxRead);
      ASSERT_GE(n, 0) << link.LastError();
      sawFrame = n == 6 && std::vector<uint8_t>(buffer, buffer + 6) == ValidFrame(kDefaultCard);
    }
    EXPECT_TRUE(sawFrame) << "round " << round;
    link.Close();
    SleepMs(150);
  }
  EXPECT_TRUE(sim_.Running());
}

TEST_F(ReaderSimTest, BacklogNobodyReadsIsThrownAway) {
  // Frames back to back for 1.5 s with nobody reading: some 1300 bytes.
  StartSim({"--mode", "valid", "--interval", "1"});
  ASSERT_FALSE(HasFatalFailure());
  SleepMs(1500);
  OpenDevice();
  ASSERT_FALSE(HasFatalFailure());
  // The backlog may have just been thrown away: wait for the next frame's bytes.
  pollfd ready{device_, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 1000), 1) << "nothing arrives";
  uint8_t buffer[8192];
  const ssize_t queued = read(device_, buffer, sizeof buffer);
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, 300);
  EXPECT_TRUE(sim_.Running());
  EXPECT_EQ(Collect(60, 1000).size(), 60u) << "frames still flow";
}

// ---- The trace ----

struct TraceCase {
  const char* name;
  std::vector<std::string> extraArgs;
  size_t writesPerPart;  // one a byte, or the part in one go with packets
};
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class TraceTest : public ReaderSimTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TraceTest, TellsEachWriteWithItsDeadlineAndWhenItWentOut) {
  const TraceCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Path() + "/trace";
  std::vector<std::string> args = {"--mode",        "split", "--data",  "0102030405", "--interval", "100",
                                   "--split-pause", "16",    "--count", "3",          "--trace",    path};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  StartAndOpen(args);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<TimedByte> read = Collect(18, 3000);
  ASSERT_EQ(sim_.WaitExit(3000), 0) << sim_.StderrText();

  linekit::WriteTrace trace;
  std::string error;
  ASSERT_EQ(trace.Load(path, error), 0) << error;
  const std::vector<linekit::WriteTrace::Write>& writes = trace.Writes();
  ASSERT_EQ(writes.size(), 3 * 2 * c.writesPerPart);
  std::vector<uint8_t> written;
  for (size_t i = 0; i < writes.size(); ++i) {
    const linekit::WriteTrace::Write& w = writes[i];
    EXPECT_EQ(w.kind, linekit::WriteTrace::Kind::Written);
    EXPECT_EQ(w.frame, static_cast<long>(i / (2 * c.writesPerPart)));
    EXPECT_EQ(w.bytes.size(), 3 / c.writesPerPart);
    EXPECT_GE(w.doneNs, w.dueNs) << "written before its deadline";
    if (i > 0) {
      EXPECT_GE(w.doneNs, writes[i - 1].doneNs);
    }
    written.insert(written.end(), w.bytes.begin(), w.bytes.end());
  }
  EXPECT_EQ(written, Values(read)) << "what the trace says went out is what came";
  std::vector<uint8_t> frames;
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> frame = ValidFrame(kData);
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(written, frames);
  // The deadlines are the plan, exact: a character apart, the pause between
  // the parts, the interval between the frames.
  const int64_t character = linekit::CharacterTimeNs(0, 1);
  const int64_t pause = 16 * linekit::kNsPerMs;
  const size_t part = c.writesPerPart;
  if (part == 3) {
    EXPECT_NEAR(static_cast<double>(writes[1].dueNs - writes[0].dueNs), character, 1);
  }
  EXPECT_NEAR(static_cast<double>(writes[part].dueNs - writes[0].dueNs), linekit::CharacterTimeNs(0, 3) + pause, 1);
  EXPECT_EQ(writes[2 * part].dueNs - writes[0].dueNs, 100 * linekit::kNsPerMs);
}

INSTANTIATE_TEST_SUITE_P(Writes, TraceTest,
                         ::testing::Values(TraceCase{"ByteByByte", {}, 3},
                                           TraceCase{"InPackets", {"--packet", "16"}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderSimTest, TraceThatCannotBeWrittenIsSaidAtOnce) {
  ASSERT_EQ(sim_.Start(NORQ_READER_SIM, {"--trace", "/nonexistent/dir/trace"}), 0);
  EXPECT_EQ(sim_.WaitExit(3000), 1);
  EXPECT_EQ(sim_.StdoutText(), "") << "no device for a run whose trace would be lost";
  EXPECT_NE(sim_.StderrText().find("cannot write the trace /nonexistent/dir/trace"), std::string::npos)
      << sim_.StderrText();
}

// ---- The link ----

class LinkSignalTest : public ReaderSimTest, public ::testing::WithParamInterface<int> {};

TEST_P(LinkSignalTest, LinkLeadsToTheDeviceAndGoesWithTheSimulator) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string linkPath = dir.Path() + "/reader";
  ASSERT_EQ(symlink("/dev/null-left-over", linkPath.c_str()), 0);  // an old link is replaced

  StartSim({"--link", linkPath, "--interval", "100"});
  ASSERT_FALSE(HasFatalFailure());
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink(linkPath, error).string(), path_);
  SerialLink link(dir.Path());
  ASSERT_EQ(link.Open(linkPath), 0) << link.LastError();
  uint8_t buffer[SerialLink::kMaxRead];
  EXPECT_GT(link.Read(buffer, SerialLink::kMaxRead), 0);
  link.Close();

  sim_.Signal(GetParam());
  EXPECT_EQ(sim_.WaitExit(2000), 0);
  struct stat info {};
  EXPECT_NE(lstat(linkPath.c_str(), &info), 0) << "link left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, LinkSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(ReaderSimTest, LinkRefusesToReplaceARegularFile) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string filePath = dir.Path() + "/norq.ini";
  std::ofstream(filePath) << "[Value]\nPort=2\n";

  ASSERT_EQ(sim_.Start(NORQ_READER_SIM, {"--link", filePath}), 0);
  EXPECT_EQ(sim_.WaitExit(3000), 1);
  EXPECT_EQ(sim_.StdoutText(), "");
  EXPECT_NE(sim_.StderrText().find(filePath), std::string::npos);
  EXPECT_EQ(ReadAll(filePath), "[Value]\nPort=2\n");
}

// Started with standard output closed, or all three, as some launchers do:
// the device must not take their numbers, or the path it prints goes onto
// the line (its master as standard output) ahead of the frames.
TEST(ReaderSimStandardDescriptors, ClosedOnesAreNotTheDevice) {
  for (const int lastClosed : {STDOUT_FILENO, STDERR_FILENO}) {
    const int firstClosed = lastClosed == STDOUT_FILENO ? STDOUT_FILENO : STDIN_FILENO;
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string linkPath = dir.Path() + "/reader";
    const pid_t sim = fork();
    ASSERT_GE(sim, 0);
    if (sim == 0) {
      for (int fd = firstClosed; fd <= lastClosed; ++fd) close(fd);
      execl(NORQ_READER_SIM, NORQ_READER_SIM, "--link", linkPath.c_str(), "--mode", "valid", "--interval", "100",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    struct stat info {};
    for (int i = 0; i < 500 && lstat(linkPath.c_str(), &info) != 0; ++i) SleepMs(20);
    std::vector<uint8_t> got;
    const int device = open(linkPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device >= 0) {
      termios tio{};
      tcgetattr(device, &tio);
      cfmakeraw(&tio);
      tcsetattr(device, TCSANOW, &tio);
      const double giveUp = MonotonicMs() + 3000;
      while (got.size() < 6 && MonotonicMs() < giveUp) {
        pollfd pfd{device, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        uint8_t buffer[64];
        const ssize_t n = read(device, buffer, sizeof buffer);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
      }
      close(device);
    }
    kill(sim, SIGTERM);
    int status = 0;
    waitpid(sim, &status, 0);
    const std::string closed = "closed fds " + std::to_string(firstClosed) + " to " + std::to_string(lastClosed);
    ASSERT_GE(device, 0) << closed << ": no link to the device appeared";
    ASSERT_GE(got.size(), 6u) << closed;
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 6), ValidFrame(kDefaultCard))
        << closed << "; what came first: " << std::string(got.begin(), got.end());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << closed;
  }
}

// ---- Arguments ----

class BadArgumentsTest : public ReaderSimTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(BadArgumentsTest, ExitWithUsageAndNoDevice) {
  ASSERT_EQ(sim_.Start(NORQ_READER_SIM, GetParam()), 0);
  EXPECT_EQ(sim_.WaitExit(3000), 2);
  EXPECT_EQ(sim_.StdoutText(), "");
  EXPECT_NE(sim_.StderrText().find("usage: norq-reader-sim"), std::string::npos) << sim_.StderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArgumentsTest,
    ::testing::Values(
        std::vector<std::string>{"--mode", "loud"}, std::vector<std::string>{"--mode"},
        std::vector<std::string>{"--data", "12:34:56:78"}, std::vector<std::string>{"--data", "12:34:56:78:9G"},
        std::vector<std::string>{"--data", "1:23:45:67:89A"}, std::vector<std::string>{"--interval", "0"},
        std::vector<std::string>{"--interval", "1.5"}, std::vector<std::string>{"--count", "-1"},
        std::vector<std::string>{"--split-pause", "x"}, std::vector<std::string>{"--mode", "split", "--split-at", "0"},
        std::vector<std::string>{"--mode", "split", "--split-at", "6"},
        std::vector<std::string>{"--mode", "valid", "--split-at", "2"}, std::vector<std::string>{"--packet", "0"},
        std::vector<std::string>{"--packet", "16ms"}, std::vector<std::string>{"--script", "valid"},
        std::vector<std::string>{"--script", "valid:100,loud:100"},
        std::vector<std::string>{"--script", "valid:100", "--mode", "valid"},
        std::vector<std::string>{"--mode", "silence", "--count", "3"}, std::vector<std::string>{"--frobnicate"},
        std::vector<std::string>{"--jitter", "-1"}, std::vector<std::string>{"--jitter", "1001"},
        std::vector<std::string>{"--seed", "0"}, std::vector<std::string>{"stray"}));

TEST_F(ReaderSimTest, HelpExplainsUseWithTheDemo) {
  ASSERT_EQ(sim_.Start(NORQ_READER_SIM, {"--help"}), 0);
  EXPECT_EQ(sim_.WaitExit(3000), 0);
  const std::string help = sim_.StdoutText();
  for (const char* needed : {"--mode", "--data", "--interval", "--jitter", "--seed", "--count", "--split-pause",
                             "--split-at", "--packet", "--script", "--link", "--trace", "norq.ini", "COM2="})
    EXPECT_NE(help.find(needed), std::string::npos) << needed;
}

TEST_F(ReaderSimTest, VersionIsOneLine) {
  ASSERT_EQ(sim_.Start(NORQ_READER_SIM, {"--version"}), 0);
  EXPECT_EQ(sim_.WaitExit(3000), 0);
  EXPECT_EQ(sim_.StdoutText(), "norq-reader-sim " NORQ_VERSION "\n");
}

}  // namespace
