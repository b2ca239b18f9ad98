#include "transponder/serial_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "linekit/burst_writer.h"
#include "linekit/fake_line_calls.h"
#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "linekit/reader_line.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_processes.h"
#include "transponder/frame_cutter.h"
#include "transponder/monotonic_clock.h"

using linekit::MonotonicMs;
using linekit::PtyPair;
using linekit::SleepMs;
using linekit::TempDir;
using linekit::ValidFrame;
using testing_support::GonePid;
using testing_support::NamesIn;
using testing_support::ReadAll;
using transponder::MonotonicNs;
using transponder::SerialLink;

namespace {

// Writes a frame a byte at a time at the character rate, from 30 ms on, in a
// thread of its own, and notes before and after each byte when it can have
// gone at the earliest and the latest.
class CharacterRateWriter {
 public:
  CharacterRateWriter(PtyPair& pty, const std::vector<uint8_t>& frame)
      : thread_([this, &pty, frame] {
          SleepMs(30);
          for (uint8_t byte : frame) {
            before.push_back(MonotonicMs());  // the byte cannot be earlier
            pty.Write({byte});
            after.push_back(MonotonicMs());
            SleepMs(linekit::NsToMs(linekit::CharacterTimeNs(0, 1)));
          }
        }) {}
  ~CharacterRateWriter() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The widest the line can have been quiet between two bytes.
  double WidestGap() const {
    double widest = 0;
    for (size_t i = 1; i < before.size(); ++i) widest = std::max(widest, after[i] - before[i - 1]);
    return widest;
  }

  std::vector<double> before;
  std::vector<double> after;

 private:
  std::thread thread_;
};

// Reads of a frame written at the character rate: a loaded machine can hold
// the writer back past the 4 ms gap, and then the line really was quiet; or
// hold the link itself past its deadline while bytes wait. So up to three
// frames, until one is read whole: a link that cuts them as a rule cuts
// every one, one held up now and then reads one whole.
struct FrameReads {
  int clean = 0;            // frames the writer wrote without a gap of 3.5 ms
  int whole = 0;            // of those, frames one read took whole
  std::vector<int> counts;  // what each frame's first read took
};

// read(buffer, max) reads; judge(bytes, n, returnedMs, writer) looks at
// each frame's first read, before the rest of the frame is read.
using ReadInto = std::function<int(uint8_t* buffer, int max)>;
using JudgeRead =
    std::function<void(const uint8_t* bytes, int n, double returnedMs, const CharacterRateWriter& writer)>;
FrameReads ReadFramesUntilOneIsWhole(PtyPair& pty, const ReadInto& read, const JudgeRead& judge = nullptr) {
  const auto frame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  FrameReads reads;
  for (int attempt = 0; attempt < 3 && reads.whole == 0; ++attempt) {
    CharacterRateWriter writer(pty, frame);
    uint8_t buffer[SerialLink::kMaxRead];
    const int n = read(buffer, SerialLink::kMaxRead);
    const double returned = MonotonicMs();
    writer.Join();
    if (judge) judge(buffer, n, returned, writer);
    if (::testing::Test::HasFatalFailure()) return reads;
    if (n >= 0 && n < 6) read(buffer + n, SerialLink::kMaxRead - n);  // the rest of this frame
    reads.counts.push_back(n);
    if (writer.WidestGap() > 3.5) continue;
    ++reads.clean;
    if (n == 6 && std::vector<uint8_t>(buffer, buffer + 6) == frame) ++reads.whole;
  }
  return reads;
}

class SerialLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.IsOpen()) << pty.LastError(); }

  struct Timed {
    int count;
    double ms;
  };
  Timed TimedRead(uint8_t* buffer, int max = SerialLink::kMaxRead) {
    const double t0 = MonotonicMs();
    const int n = link.Read(buffer, max);
    return {n, MonotonicMs() - t0};
  }

  linekit::ReaderLine line;
  TempDir& lockDir = line.lockDir;
  PtyPair& pty = line.pty;
  SerialLink& link = line.link;
};

TEST_F(SerialLinkTest, ReadsABurstAboutFourMsAfterItsLastByte) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0) << link.LastError();
  const auto frame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  double written = 0;
  std::thread writer([&] {
    SleepMs(30);
    written = MonotonicMs();  // before the write: the bytes cannot be earlier
    pty.Write(frame);
  });
  uint8_t buffer[SerialLink::kMaxRead];
  const int n = link.Read(buffer, SerialLink::kMaxRead);
  const double returned = MonotonicMs();
  writer.join();
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), frame);
  // The quiet gap has to pass first; the 810 ms limit is far off.
  EXPECT_GE(returned - written, 4.0);
  EXPECT_LT(returned - written, 300.0);
}

TEST_F(SerialLinkTest, BytesAtTheCharacterRateMakeOneRead) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0) << link.LastError();
  const FrameReads reads =
      ReadFramesUntilOneIsWhole(pty, [this](uint8_t* buffer, int max) { return link.Read(buffer, max); });
  if (reads.clean == 0) GTEST_SKIP() << "the writer was held up in all three frames";
  EXPECT_EQ(reads.whole, 1) << "reads of " << ::testing::PrintToString(reads.counts) << " bytes";
}

TEST_F(SerialLinkTest, AQuietGapLongerThanFourMsEndsTheRead) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  // The first piece waits before the read begins, so neither a late writer
  // thread nor a late reader can merge the two pieces on a loaded machine.
  ASSERT_EQ(pty.Write({1, 2}), 0);
  std::thread writer([&] {
    SleepMs(200);
    pty.Write({3, 4, 5, 6});
  });
  uint8_t buffer[SerialLink::kMaxRead];
  const Timed first = TimedRead(buffer);
  const Timed second = TimedRead(buffer + 2);
  writer.join();
  EXPECT_EQ(first.count, 2);
  EXPECT_LT(first.ms, 150.0);
  EXPECT_EQ(second.count, 4);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SerialLinkTest, SilentReadLastsTheFullTimeout) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  uint8_t buffer[SerialLink::kMaxRead];
  const Timed r = TimedRead(buffer);
  EXPECT_EQ(r.count, 0);
  EXPECT_GE(r.ms, 809.0);
  EXPECT_LT(r.ms, 1300.0);
  EXPECT_FALSE(link.HasGone()) << "a silent reader is still there";
}

TEST_F(SerialLinkTest, ReadForEndsAtTheGivenWaitAndStillTakesWhatComesBefore) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  uint8_t buffer[SerialLink::kMaxRead];
  double t0 = MonotonicMs();
  EXPECT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 30), 0);
  const double silent = MonotonicMs() - t0;
  EXPECT_GE(silent, 29.0);
  EXPECT_LT(silent, 400.0) << "far short of the 810 ms of a full read";

  std::thread writer([&] {
    SleepMs(10);
    pty.Write({1, 2, 3});
  });
  t0 = MonotonicMs();
  const int n = link.ReadFor(buffer, SerialLink::kMaxRead, 300);
  const double took = MonotonicMs() - t0;
  writer.join();
  EXPECT_EQ(n, 3);
  EXPECT_LT(took, 250.0) << "ends on the quiet gap, not the wait";
}

// What a read says of when its bytes came holds however late it looks: bytes
// that waited out a stall of the program are dated from the last look that
// found the line empty, never from the read that found them.
TEST_F(SerialLinkTest, ReadTimesBoundWhenTheBytesCameAcrossAStall) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  uint8_t buffer[SerialLink::kMaxRead];
  ASSERT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 40), 0);
  const transponder::ReadTimes quiet = link.Timeline().LastRead();
  EXPECT_GE(quiet.nextAfterNs - quiet.watchedFromNs, 35 * transponder::kNsPerMs) << "the opening's quiet, proven";
  EXPECT_LE(quiet.nextAfterNs, MonotonicNs());

  const int64_t beforeWrite = MonotonicNs();
  ASSERT_EQ(pty.Write({1, 2, 3, 4, 5, 1}), 0);
  const int64_t afterWrite = MonotonicNs();
  SleepMs(60);  // held up, as a stopped or starved program is
  ASSERT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 100), 6);
  const transponder::ReadTimes late = link.Timeline().LastRead();
  EXPECT_EQ(late.watchedFromNs, quiet.watchedFromNs);
  EXPECT_LE(late.firstAfterNs, beforeWrite) << "not after the moment they may have come";
  EXPECT_GE(late.lastByNs, afterWrite);
  EXPECT_GE(late.nextAfterNs, late.lastByNs) << "found the line empty after them";

  // Another opening starts a new watch, whose past is unknown.
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  ASSERT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 1), 0);
  EXPECT_GT(link.Timeline().LastRead().watchedFromNs, late.lastByNs);
}

// A wait for the line handed out, as each test writes it; looks: it is a
// poll on the line that keeps its time as the link does.
class TestWait : public transponder::LineWait {
 public:
  using Body = std::function<int(int fd, int maxMs)>;
  explicit TestWait(Body body, bool looks = false) : body_(std::move(body)), looks_(looks) {}
  int WaitForLine(int fd, int maxMs) override { return body_(fd, maxMs); }
  bool LooksAtTheLine() const override { return looks_; }

 private:
  Body body_;
  bool looks_;
};

// A wait for the line handed out: a poll that notes each wait it was asked
// for, and where that wait was to end; a look at the line (as norq-read's
// poll) or none (as an event loop's wait).
TestWait PollThatNotes(std::vector<int>& asked, std::vector<int64_t>& endsNs, bool looks = false) {
  return TestWait(
      [&asked, &endsNs](int fd, int maxMs) {
        asked.push_back(maxMs);
        endsNs.push_back(MonotonicNs() + maxMs * transponder::kNsPerMs);
        pollfd line{fd, POLLIN, 0};
        return poll(&line, 1, maxMs) > 0 ? 1 : 0;
      },
      looks);
}

// The wait for the first byte handed to someone else (the window's event
// loop), here a poll that notes what it was asked: the read ends when it
// would have ended anyway.
TEST_F(SerialLinkTest, AHandedOutWaitKeepsTheReadsTiming) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  std::vector<int> asked;
  std::vector<int64_t> endsNs;
  TestWait wait = PollThatNotes(asked, endsNs);
  uint8_t buffer[SerialLink::kMaxRead];
  const int64_t t0 = MonotonicNs();
  EXPECT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 300, wait), 0);
  const int64_t returned = MonotonicNs();
  const double silent = linekit::NsToMs(returned - t0);
  EXPECT_GE(silent, 299.0);
  EXPECT_LT(silent, 700.0) << "the read's own wait, not the full 810 ms";
  // Woken once, a framing gap after the opening, for the link's own look at
  // the line: a wait handed out tells that bytes came, not when.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_LE(asked[0], 37);
  // Judged from when each wait was asked, not from the sum of the waits,
  // which a busy machine makes smaller: the last handed out ends 2 ms before
  // the read does, and the link waits out the rest itself.
  EXPECT_GE(endsNs[1], t0 + 298 * transponder::kNsPerMs) << "the wait is the read's but for its end";
  // Its end rounds up to whole ms, the rest it waits rounds to them: more than
  // half a millisecond is left at least, however late the wait hands back.
  EXPECT_GT(returned - endsNs[1], transponder::kNsPerMs / 2) << "the read's end is the link's own";
  EXPECT_GE(link.Timeline().LastRead().nextAfterNs - link.Timeline().LastRead().watchedFromNs,
            35 * transponder::kNsPerMs)
      << "the line seen quiet a framing gap after its opening";

  // The frame in one read, as without the wait, and the quiet gap after its
  // last byte, on a loaded machine too (ReadFramesUntilOneIsWhole).
  FrameReads reads;
  ASSERT_NO_FATAL_FAILURE(
      reads = ReadFramesUntilOneIsWhole(
          pty, [&](uint8_t* into, int max) { return link.ReadFor(into, max, 810, wait); },
          [](const uint8_t* bytes, int n, double returned, const CharacterRateWriter& writer) {
            const auto frame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
            ASSERT_GE(n, 1);
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + n), std::vector<uint8_t>(frame.begin(), frame.begin() + n));
            if (n != 6 || writer.WidestGap() > 3.5) return;
            EXPECT_GE(returned - writer.before[5], 4.0) << "ends on the quiet gap after the last byte";
            EXPECT_LT(returned - writer.before[0], 300.0) << "the 810 ms are far off";
          }));
  if (reads.clean == 0) GTEST_SKIP() << "the writer was held up in all three frames";
  EXPECT_EQ(reads.whole, 1) << "reads of " << ::testing::PrintToString(reads.counts) << " bytes";
}

// A wait handed out that is a poll on the line itself (norq-read's) keeps
// its time as the link does: it gets the whole wait, and one that runs out
// is the link's proof that the line was empty, with no look of its own.
TEST_F(SerialLinkTest, AHandedOutPollOnTheLineIsItsOwnLook) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  std::vector<int> asked;
  std::vector<int64_t> endsNs;  // where each wait handed out was to end
  TestWait poll = PollThatNotes(asked, endsNs, true);
  uint8_t buffer[SerialLink::kMaxRead];
  const int64_t before = MonotonicNs();
  EXPECT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 100, poll), 0);
  // The first after the opening ends a framing gap after it; the last ends
  // where the read does, with no look of the link's own after it.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_LE(asked[0], 37) << "the opening's look";
  EXPECT_GE(endsNs.back(), before + 100 * transponder::kNsPerMs) << "the whole wait handed out";
  EXPECT_GE(link.Timeline().LastRead().nextAfterNs - link.Timeline().LastRead().watchedFromNs,
            35 * transponder::kNsPerMs);
  EXPECT_GE(link.Timeline().LastRead().nextAfterNs, before + 99 * transponder::kNsPerMs);
  asked.clear();
  EXPECT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 100, poll), 0);
  ASSERT_EQ(asked.size(), 1u) << "once the opening's quiet is seen, one wait";
  EXPECT_GE(asked[0], 98);

  std::thread writer([&] {
    SleepMs(20);
    pty.Write({1, 2, 3, 4, 5, 1});
  });
  EXPECT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 300, poll), 6);
  writer.join();
}

TEST_F(SerialLinkTest, AHandedOutWaitThatGivesUpOrComesBackLate) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  uint8_t buffer[SerialLink::kMaxRead];
  int waits = 0;
  const double t0 = MonotonicMs();
  TestWait givesUp([&](int, int) {
    ++waits;
    return -1;
  });
  EXPECT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 500, givesUp), -1);
  EXPECT_LT(MonotonicMs() - t0, 250.0) << "given up, the read ends at once";
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(link.LastError(), "wait given up");
  EXPECT_TRUE(link.IsOpen());
  EXPECT_FALSE(link.HasGone());

  // Bytes that came in time are read, however late the wait hands back.
  ASSERT_EQ(pty.Write({1, 2, 3}), 0);
  TestWait late([](int, int maxMs) {
    SleepMs(maxMs + 30);
    return 1;
  });
  EXPECT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 20, late), 3);

  pty.CloseMaster();
  TestWait readable([](int, int) { return 1; });
  EXPECT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 500, readable), -1);
  EXPECT_TRUE(link.HasGone()) << "the hang-up that ended the wait";

  SerialLink closed(lockDir.Path());
  waits = 0;
  EXPECT_EQ(closed.ReadFor(buffer, SerialLink::kMaxRead, 500, givesUp), -1);
  EXPECT_EQ(waits, 0) << "no port: no wait";
}

// --- The link's timing on a fake clock -----------------------------------------

// The link on a pseudo-terminal of its own (for its opening, locks and
// settings), reading a line played on a fake clock: what it reads and
// when, to the nanosecond, and what it tells the line's timeline.
class SerialLinkOnAFakeClock : public ::testing::Test {
 protected:
  static constexpr int64_t kMs = transponder::kNsPerMs;
  static constexpr int64_t kStartNs = 1000 * kMs;

  // A machine whose waits that run out end timerLateNs late and whose
  // wakes on bytes come byteLateNs after the byte; a nap naps naps late.
  void Open(int64_t timerLateNs, int64_t byteLateNs) {
    calls = std::make_unique<linekit::FakeLineCalls>(kStartNs, timerLateNs, byteLateNs);
    link.UseCalls(*calls);
    ASSERT_TRUE(pty.IsOpen()) << pty.LastError();
    ASSERT_EQ(link.Open(pty.SlavePath()), 0) << link.LastError();
  }
  // A wait handed out that is a poll on the fake line, as norq-read's.
  TestWait FakePoll() {
    return TestWait(
        [fake = calls.get()](int fd, int maxMs) {
          short revents = 0;
          return fake->PollIn(fd, maxMs * kMs, revents);
        },
        true);
  }
  // A read the line stays silent in, past the opening's framing gap.
  void SeenQuiet() {
    uint8_t buffer[SerialLink::kMaxRead];
    ASSERT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 50), 0);
  }

  linekit::ReaderLine line;
  PtyPair& pty = line.pty;
  SerialLink& link = line.link;
  std::unique_ptr<linekit::FakeLineCalls> calls;
  uint8_t buffer[SerialLink::kMaxRead] = {};
};

// A frame's read ends 4 ms after its last byte, as the quiet after it is
// timed from that byte (or, when its rest came whole in the nap, from when
// its last byte was due); and on a machine that wakes when asked, a frame
// costs four wake-ups: its first byte, the nap until all but its last would
// be in, its last byte, the 4 ms quiet.
TEST_F(SerialLinkOnAFakeClock, AFramesReadEndsFourMsAfterItsLastByteWithFourWakeUps) {
  struct Machine {
    const char* what;
    int64_t timerLateNs, byteLateNs;
    int wakes;  // -1: not judged
  };
  const Machine machines[] = {
      {"idle", 50000, 20000, 4},
      // A late nap: the rest comes whole in it, and the quiet is timed from
      // when the last byte was due, not from the nap's end.
      {"naps 2 ms late", 2 * kMs, 20000, -1},
  };
  const std::vector<uint8_t> frame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  for (const Machine& m : machines) {
    ASSERT_NO_FATAL_FAILURE(Open(m.timerLateNs, m.byteLateNs));
    ASSERT_NO_FATAL_FAILURE(SeenQuiet());
    const int64_t last = calls->ArriveAtCharacterRate(calls->Now() + 10 * kMs, frame);
    const int wakesBefore = calls->Wakes();
    ASSERT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 810), 6) << m.what;
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), frame) << m.what;
    // The quiet as the link timed it: it saw the line empty at its end.
    const int64_t quietEnd = link.Timeline().SeenEmptyNs() - last;
    EXPECT_GE(quietEnd, 4 * kMs) << m.what << ": the quiet after the last byte is 4 ms";
    EXPECT_LE(quietEnd, 4 * kMs + m.byteLateNs + 1000) << m.what << ": and timed from the last byte";
    // The read returns then, as late as this machine's waits end.
    EXPECT_GE(calls->Now(), link.Timeline().SeenEmptyNs()) << m.what;
    EXPECT_LE(calls->Now() - link.Timeline().SeenEmptyNs(), m.timerLateNs + 1000) << m.what;
    if (m.wakes >= 0) {
      EXPECT_EQ(calls->Wakes() - wakesBefore, m.wakes) << m.what;
    }
  }
}

// A wait that ran out looked at the line last after its time ran out, from
// when it was asked: dated from when the program got to the clock after
// it, bytes that came while it was held up between would be taken for bytes
// that came after a quiet.
TEST_F(SerialLinkOnAFakeClock, AWaitThatRanOutIsDatedAtItsEndNotWhenTheProgramGotOn) {
  struct Case {
    const char* what;
    bool handedOut;
  };
  for (const Case& c : {Case{"the link's own wait", false}, Case{"a poll on the line handed out", true}}) {
    ASSERT_NO_FATAL_FAILURE(Open(50000, 20000));
    ASSERT_NO_FATAL_FAILURE(SeenQuiet());
    TestWait poll = FakePoll();
    // Held up 50 ms right after the wait's end; a byte comes meanwhile.
    const int64_t waitEnd = calls->Now() + 20 * kMs;
    calls->StallAfterTimeout(50 * kMs);
    calls->Arrive(waitEnd + 25 * kMs, 0x42);
    const int n = c.handedOut ? link.ReadFor(buffer, SerialLink::kMaxRead, 20, poll)
                              : link.ReadFor(buffer, SerialLink::kMaxRead, 20);
    if (n == 0) {
      ASSERT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 20), 1) << c.what;
    }
    EXPECT_LE(link.Timeline().LastRead().firstAfterNs, waitEnd + 25 * kMs) << c.what;
  }
}

// A wait of an event loop tells only that bytes came: one that ran out while
// the loop was held up, with bytes waiting unseen, is no look at the line.
TEST_F(SerialLinkOnAFakeClock, AnEventLoopsWaitThatRanOutIsNoLook) {
  ASSERT_NO_FATAL_FAILURE(Open(50000, 20000));
  ASSERT_NO_FATAL_FAILURE(SeenQuiet());
  linekit::FakeLineCalls& fake = *calls;
  const int64_t arrival = calls->Now() + 10 * kMs;
  calls->Arrive(arrival, 0x42);
  TestWait heldUp([&fake](int, int maxMs) {
    fake.Pass(maxMs * kMs);  // its time ran out; the byte came meanwhile, unseen
    return 0;
  });
  ASSERT_EQ(link.ReadFor(buffer, SerialLink::kMaxRead, 30, heldUp), 1);
  EXPECT_LE(link.Timeline().LastRead().firstAfterNs, arrival);
}

// A line's past before its opening is unknown: the look that lets a frame
// begin comes a framing gap after the opening, not after the first read.
TEST_F(SerialLinkOnAFakeClock, TheLookAfterTheOpeningIsCountedFromTheOpening) {
  for (const bool handedOut : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(Open(50000, 20000));
    TestWait poll = FakePoll();
    calls->Pass(80 * kMs);  // nobody read since the opening
    calls->ArriveAtCharacterRate(calls->Now() + 20 * kMs, ValidFrame({1, 2, 3, 4, 5}));
    const int n = handedOut ? link.ReadFor(buffer, SerialLink::kMaxRead, 200, poll)
                            : link.ReadFor(buffer, SerialLink::kMaxRead, 200);
    ASSERT_EQ(n, 6) << (handedOut ? "handed out" : "its own");
    EXPECT_TRUE(link.Timeline().MayBeginFrame()) << (handedOut ? "handed out" : "its own");
  }
}

// A suspend, or bytes the driver says it lost, between a frame's head and a
// later frame's tail, in one read: its bytes begin no frame.
TEST_F(SerialLinkOnAFakeClock, BytesAcrossASuspendOrALossBeginNoFrame) {
  const std::vector<uint8_t> joined = ValidFrame({0x11, 0x22, 0x33, 0x66, 0x77});
  for (const bool suspend : {true, false}) {
    ASSERT_NO_FATAL_FAILURE(Open(50000, 20000));
    ASSERT_NO_FATAL_FAILURE(SeenQuiet());
    const int64_t first = calls->Now() + 10 * kMs;
    calls->Arrive(first, joined[0]);
    calls->Arrive(linekit::CharacterTimeNs(first, 1), joined[1]);
    // Lost: the rest of that frame and the next one's head.
    if (suspend)
      calls->Suspend(linekit::CharacterTimeNs(first, 2), 60000 * kMs);
    else
      calls->CountError(linekit::CharacterTimeNs(first, 2));
    for (int i = 2; i < 6; ++i) calls->Arrive(linekit::CharacterTimeNs(first, i + 1), joined[i]);
    transponder::FrameCutter cutter;
    for (int reads = 0; reads < 3; ++reads) {
      const int n = link.ReadFor(buffer, SerialLink::kMaxRead, 100);
      cutter.Take(buffer, n, link.Timeline(), transponder::TickCount());
    }
    transponder::Burst burst;
    EXPECT_FALSE(cutter.TakeNewest(burst) && burst.IsFrame()) << (suspend ? "a suspend" : "an overrun");
  }
}

TEST_F(SerialLinkTest, StopsAtTwoHundredBytesAndKeepsTheRestQueued) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(pty.Write(bytes), 0);
  uint8_t buffer[400];
  const Timed first = TimedRead(buffer);
  const Timed second = TimedRead(buffer + 200);
  EXPECT_EQ(first.count, 200);
  EXPECT_LT(first.ms, 200.0);  // full at once: no need to wait for a gap or the timeout
  EXPECT_EQ(second.count, 100);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 300), bytes);
}

TEST_F(SerialLinkTest, PassesEveryByteValueUnchanged) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);  // NUL, CR, LF, XON, XOFF, 0xFF ...
  uint8_t buffer[256];
  ASSERT_EQ(pty.Write({bytes.begin(), bytes.begin() + 128}), 0);
  ASSERT_EQ(link.Read(buffer, 128), 128);
  ASSERT_EQ(pty.Write({bytes.begin() + 128, bytes.end()}), 0);
  ASSERT_EQ(link.Read(buffer + 128, 128), 128);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 256), bytes);
}

TEST(SerialLink, LineSettingsAre9600EvenParityRawWithoutFlowControl) {
  termios tio{};
  tio.c_iflag = IXON | IXOFF | ICRNL | INPCK | ISTRIP;
  tio.c_lflag = ICANON | ECHO | ISIG;
  tio.c_cflag = CS7 | PARODD | CSTOPB | CRTSCTS;
  SerialLink::ApplyLineSettings(tio);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(tio.c_cflag & PARENB);
  EXPECT_TRUE(tio.c_cflag & CREAD);
  EXPECT_TRUE(tio.c_cflag & CLOCAL);
  EXPECT_FALSE(tio.c_cflag & (PARODD | CSTOPB | CRTSCTS));
  EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | ISTRIP | ICRNL));
  EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
}

TEST_F(SerialLinkTest, PutsTheLineIntoRawMode) {
  termios before{};
  ASSERT_EQ(tcgetattr(pty.Keeper(), &before), 0);
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= IXON | ICRNL;
  ASSERT_EQ(tcsetattr(pty.Keeper(), TCSANOW, &before), 0);
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Keeper(), &after), 0);
  EXPECT_FALSE(after.c_lflag & (ICANON | ECHO));
  EXPECT_FALSE(after.c_iflag & (IXON | ICRNL));
  EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
}

TEST(SerialLink, ReadWithNoPortFailsAtOnce) {
  SerialLink link("/nonexistent-lock-dir");
  uint8_t buffer[SerialLink::kMaxRead];
  const double t0 = MonotonicMs();
  EXPECT_EQ(link.Read(buffer, SerialLink::kMaxRead), -1);
  EXPECT_LT(MonotonicMs() - t0, 400.0) << "at once, not after the 810 ms of a read";
  EXPECT_FALSE(link.IsOpen());
}

TEST(SerialLink, RefusesMissingDevicesAndNonTerminals) {
  TempDir dir;
  const std::string file = dir.Path() + "/plain-file";
  std::ofstream(file) << "not a tty";
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {std::string("/dev/does-not-exist"), file, fifo, std::string("/dev/null"), dir.Path()}) {
    SerialLink link(dir.Path());
    EXPECT_EQ(link.Open(path), -1) << path;
    EXPECT_FALSE(link.IsOpen()) << path;
    EXPECT_FALSE(link.LastError().empty()) << path;
    EXPECT_TRUE(link.LockFilePath().empty()) << path;
  }
  // A failed open leaves no lock file behind.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    entries += e.path().filename().string().rfind("LCK..", 0) == 0;
  EXPECT_EQ(entries, 0u);
}

TEST_F(SerialLinkTest, TakesOverAStaleLockFile) {
  const pid_t child = GonePid();
  const std::string lockFile = lockDir.Path() + "/" + pty.PtsLockName();
  std::ofstream(lockFile) << "     " << child << "\n";
  ASSERT_EQ(link.Open(pty.SlavePath()), 0) << link.LastError();
  std::ifstream in(lockFile);
  int owner = 0;
  in >> owner;
  EXPECT_EQ(owner, getpid());
}

// The ways another program can hold the device. A refused open says why,
// leaves the holder's hold as it was and no lock file of its own; once the
// holder lets go, the device opens.
TEST(SerialLink, RefusesADeviceAnotherProgramHolds) {
  enum Way { kLockFile, kLockFileWithoutPidYet, kFlock, kExclusive, kExclusiveAndFlock };
  struct Hold {
    const char* who;
    Way way;
    std::string reason;  // in LastError()
  };
  // Root opens past TIOCEXCL and is refused by the link's own check; anyone
  // else by the driver.
  const bool root = geteuid() == 0;
  const std::string busy = std::strerror(EBUSY);
  const Hold holds[] = {
      {"a UUCP lock file naming a live process (minicom)", kLockFile,
       "in use by process " + std::to_string(getppid()) + " (lock file "},
      {"a lock file under flock that names no process yet (QLockFile while it writes)", kLockFileWithoutPidYet,
       "in use by another program (lock file "},
      {"flock on the device", kFlock, "in use by another program (flock)"},
      {"TIOCEXCL alone (screen)", kExclusive, root ? "in use by another program (TIOCEXCL)" : busy},
      {"TIOCEXCL and flock (picocom, tio)", kExclusiveAndFlock, root ? "in use by another program (flock)" : busy},
  };
  for (const Hold& h : holds) {
    linekit::ReaderLine line;
    ASSERT_TRUE(line.pty.IsOpen()) << line.pty.LastError();
    const std::string device = line.pty.SlavePath();
    const std::string lockFile = line.lockDir.Path() + "/" + line.pty.PtsLockName();
    const std::string theirLock = "     " + std::to_string(getppid()) + "\n";
    const bool exclusive = h.way == kExclusive || h.way == kExclusiveAndFlock;
    int other = -1;
    if (h.way == kLockFile) {
      ASSERT_EQ(testing_support::WriteFile(lockFile, theirLock), 0);
    } else if (h.way == kLockFileWithoutPidYet) {
      other = open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(other, 0);
      ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    } else {
      other = open(device.c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(other, 0);
      if (exclusive) {
        ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
      }
      if (h.way != kExclusive) {
        ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
      }
    }

    EXPECT_EQ(line.link.Open(device), -1) << h.who;
    EXPECT_FALSE(line.link.IsOpen()) << h.who;
    EXPECT_NE(line.link.LastError().find(h.reason), std::string::npos) << h.who << ": " << line.link.LastError();
    if (h.way == kLockFile || h.way == kLockFileWithoutPidYet) {
      EXPECT_NE(line.link.LastError().find(lockFile), std::string::npos) << h.who << ": " << line.link.LastError();
      EXPECT_EQ(ReadAll(lockFile), h.way == kLockFile ? theirLock : "") << h.who << ": someone else's lock must stay";
    } else {
      EXPECT_EQ(NamesIn(line.lockDir.Path()), std::vector<std::string>{})
          << h.who << ": a refused open left its lock file";
    }
    if (exclusive) {
      int stillExclusive = 0;
      ASSERT_EQ(ioctl(other, TIOCGEXCL, &stillExclusive), 0);
      EXPECT_NE(stillExclusive, 0) << h.who << ": a refused open took the holder's exclusive mode away";
    }

    if (exclusive) ioctl(other, TIOCNXCL);  // the tty keeps the mode past close while the pair keeps it open
    if (other >= 0) close(other);
    if (h.way == kLockFile) unlink(lockFile.c_str());
    EXPECT_EQ(line.link.Open(device), 0) << h.who << ", let go: " << line.link.LastError();
  }
}

TEST_F(SerialLinkTest, CloseLeavesTheLineSettingsItFound) {
  termios found{};
  ASSERT_EQ(tcgetattr(pty.Keeper(), &found), 0);
  found.c_iflag = ICRNL | IXON;
  found.c_oflag = OPOST | ONLCR;
  found.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  found.c_cflag &= ~CLOCAL;
  found.c_cc[VMIN] = 1;
  cfsetispeed(&found, B115200);
  cfsetospeed(&found, B115200);
  ASSERT_EQ(tcsetattr(pty.Keeper(), TCSANOW, &found), 0);
  ASSERT_EQ(tcgetattr(pty.Keeper(), &found), 0);  // as the driver keeps them

  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  termios open{};
  ASSERT_EQ(tcgetattr(pty.Keeper(), &open), 0);
  ASSERT_TRUE(open.c_cflag & CLOCAL);
  link.Close();

  termios after{};
  ASSERT_EQ(tcgetattr(pty.Keeper(), &after), 0);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_cflag, found.c_cflag);
  EXPECT_EQ(after.c_cc[VMIN], 1);
  EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B115200));
}

TEST_F(SerialLinkTest, HoldsTheDeviceInAllThreeWaysUntilClosed) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  const std::string lockFile = lockDir.Path() + "/" + pty.PtsLockName();
  EXPECT_EQ(link.LockFilePath(), lockFile);
  EXPECT_EQ(NamesIn(lockDir.Path()), std::vector<std::string>{pty.PtsLockName()});
  int owner = 0;
  std::ifstream(lockFile) >> owner;
  EXPECT_EQ(owner, getpid());

  // Root opens past TIOCEXCL, so look at each hold through a second descriptor.
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (other >= 0) {
    int exclusive = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
  } else {
    EXPECT_EQ(errno, EBUSY);  // not root: TIOCEXCL alone keeps us out
  }
  SerialLink second(lockDir.Path());
  EXPECT_EQ(second.Open(pty.SlavePath()), -1);

  link.Close();
  EXPECT_FALSE(std::filesystem::exists(lockFile));
  EXPECT_EQ(second.Open(pty.SlavePath()), 0) << second.LastError();
}

TEST_F(SerialLinkTest, OpensThroughASymlinkAndLocksTheRealDevice) {
  // As /dev/serial/by-id/ names an adapter: the lock is the device's own, so
  // a program that opens the device node sees it held.
  TempDir byId;
  const std::string linkPath = byId.Path() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  ASSERT_EQ(symlink(pty.SlavePath().c_str(), linkPath.c_str()), 0);
  ASSERT_EQ(link.Open(linkPath), 0) << link.LastError();
  EXPECT_EQ(NamesIn(lockDir.Path()), std::vector<std::string>{pty.PtsLockName()});
  EXPECT_EQ(link.LockFilePath(), lockDir.Path() + "/" + pty.PtsLockName());
  SerialLink direct(lockDir.Path());
  EXPECT_EQ(direct.Open(pty.SlavePath()), -1);
}

TEST_F(SerialLinkTest, ReadFailsAtOnceWhenTheDeviceHasGone) {
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  EXPECT_FALSE(link.HasGone());
  pty.CloseMaster();
  uint8_t buffer[SerialLink::kMaxRead];
  for (int i = 0; i < 3; ++i) {
    const Timed r = TimedRead(buffer);
    EXPECT_EQ(r.count, -1);
    EXPECT_LT(r.ms, 400.0) << "at once, not after the 810 ms of a read";
    EXPECT_TRUE(link.HasGone());
  }
  // It comes back as another device under the same name.
  PtyPair back;
  ASSERT_EQ(back.Open(), 0) << back.LastError();
  ASSERT_EQ(link.Open(back.SlavePath()), 0) << link.LastError();
  EXPECT_FALSE(link.HasGone());
}

TEST_F(SerialLinkTest, ReopeningClosesThePreviousDevice) {
  PtyPair other;
  ASSERT_EQ(other.Open(), 0) << other.LastError();
  ASSERT_EQ(link.Open(pty.SlavePath()), 0);
  ASSERT_EQ(link.Open(other.SlavePath()), 0);
  SerialLink second(lockDir.Path());
  EXPECT_EQ(second.Open(pty.SlavePath()), 0) << second.LastError();
}

}  // namespace
