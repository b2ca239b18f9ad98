// norq-read as a script meets it: against the simulated reader on
// pseudo-terminals, its lines on a pipe, its exit statuses, and a device
// that goes and comes back.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"
#include "linekit/time_stamp.h"
#include "tests/support/test_processes.h"

using linekit::ExclusiveMode;
using linekit::MonotonicMs;
using linekit::ParseTimeStamp;
using linekit::SimProcess;
using linekit::SleepMs;
using linekit::TempDir;
using linekit::WaitForExclusiveMode;

namespace {

const std::string kCard = "12 34 56 78 9A";
const std::string kOtherCard = "0A 0B 0C 0D 0E";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ends the program with SIGTERM, which it must end on with status 0.
void EndAsAsked(SimProcess& program) {
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitExit(3000), 0) << program.StderrText();
}

// The program's lines once it has run for ms more and been ended (EndAsAsked).
std::vector<std::string> LinesAfterRunning(SimProcess& program, double ms) {
  SleepMs(ms);
  EndAsAsked(program);
  return Lines(program.StdoutText());
}

// Waits until the program has written count lines or has ended.
std::vector<std::string> WaitForLines(SimProcess& program, size_t count, double timeoutMs) {
  const double giveUp = MonotonicMs() + timeoutMs;
  while (Lines(program.StdoutText()).size() < count && program.Running() && MonotonicMs() < giveUp) SleepMs(10);
  return Lines(program.StdoutText());
}

int LocalOffsetMinutes(time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  return static_cast<int>(local.tm_gmtoff / 60);
}

// The simulator playing on a link at a fixed path.
class SimOnALink {
 public:
  explicit SimOnALink(const std::string& link) : link_(link) {}
  // Plays a script (--script).
  void Start(const std::string& script) { StartWith({"--script", script}); }
  void StartWith(std::vector<std::string> args) {
    args.insert(args.end(), {"--link", link_});
    ASSERT_EQ(sim_.Start(NORQ_READER_SIM, args), 0);
    ASSERT_FALSE(sim_.ReadFirstLine().empty()) << sim_.StderrText();
  }
  SimProcess& Process() { return sim_; }

 private:
  std::string link_;
  SimProcess sim_;
};

// "a damaged frame, every poll" as a test's name: ADamagedFrameEveryPoll.
std::string TestName(const char* what) {
  std::string name;
  bool wordStart = true;
  for (const char* p = what; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c)) name += static_cast<char>(wordStart ? std::toupper(c) : c);
    wordStart = !std::isalnum(c);
  }
  return name;
}

// --- The lines a card gives -------------------------------------------------

// The simulator on a link of its own, with the given arguments, and
// norq-read on that link, with --all or without, and the further arguments.
struct SimulatedReader {
  TempDir work;
  SimOnALink sim{work.Path() + "/reader"};

  void StartWithNorqRead(const std::vector<std::string>& simArgs, bool all, SimProcess& program,
                         const std::vector<std::string>& more = {}) {
    ASSERT_NO_FATAL_FAILURE(sim.StartWith(simArgs));
    std::vector<std::string> args = {"--device", work.Path() + "/reader"};
    if (all) args.push_back("--all");
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_EQ(program.Start(NORQ_READ, args), 0);
  }
};

struct LinesCase {
  const char* what;
  bool json;
  bool fromSettings;  // the device from norq.ini's [Ports], not --device
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.what; }

class CardLines : public ::testing::TestWithParam<LinesCase> {};

// A card comes and stays, leaves, comes back, and another follows: one line
// each time a card comes, none while it stays.
TEST_P(CardLines, OneLineEachTimeACardComes) {
  const LinesCase& c = GetParam();
  TempDir work;
  const std::string link = work.Path() + "/reader";
  SimOnALink sim(link);
  sim.Start("silence:300,valid=12:34:56:78:9A:1500,silence:1200,valid=12:34:56:78:9A:900,valid=0A:0B:0C:0D:0E:900");
  std::vector<std::string> args = {"--count", "3"};
  if (c.json) args.push_back("--json");
  if (c.fromSettings)
    std::ofstream(work.Path() + "/norq.ini") << "[Value]\nPort=3\n[Ports]\nCOM3=" << link << "\n";
  else
    args.insert(args.end(), {"--device", link});

  SimProcess program;
  const time_t started = time(nullptr);
  ASSERT_EQ(program.Start(NORQ_READ, args, work.Path()), 0);
  EXPECT_EQ(program.WaitExit(15000), 0) << program.StderrText();
  const std::vector<std::string> lines = Lines(program.StdoutText());
  ASSERT_EQ(lines.size(), 3u) << program.StdoutText();
  EXPECT_EQ(program.StderrText(), "");

  const std::string cards[] = {kCard, kCard, kOtherCard};
  double at[3] = {};
  for (size_t i = 0; i < lines.size(); ++i) {
    int offset = 0;
    ASSERT_TRUE(ParseTimeStamp(lines[i], at[i], offset)) << lines[i];
    EXPECT_EQ(offset, LocalOffsetMinutes(started)) << "not the local time: " << lines[i];
    EXPECT_NEAR(at[i] / 1000.0, static_cast<double>(started), 20.0) << lines[i];
    const std::string stamp = lines[i].substr(0, 29);
    if (!c.json) {
      EXPECT_EQ(lines[i], stamp + " " + cards[i]);
      continue;
    }
    const std::string port = c.fromSettings ? "\"COM3\"" : "null";
    EXPECT_EQ(lines[i], "{\"time\": \"" + lines[i].substr(10, 29) + "\", \"data\": \"" + cards[i] +
                            "\", \"status\": \"Daten OK\", \"port\": " + port + ", \"device\": \"" + link + "\"}");
  }
  // The card came back after 1.2 s away, and the other card 0.9 s after that.
  EXPECT_GT(at[1] - at[0], 2000.0) << "a line while the card stayed";
  EXPECT_GT(at[2] - at[1], 600.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, CardLines,
                         ::testing::Values(LinesCase{"plain, --device", false, false},
                                           LinesCase{"JSON, --device", true, false},
                                           LinesCase{"JSON, the port from norq.ini", true, true}),
                         [](const auto& info) {
                           return std::string(info.param.json ? "Json" : "Plain") +
                                  (info.param.fromSettings ? "FromSettings" : "FromDevice");
                         });

// With --left, a line too each time the card has left: at the first poll
// without it, and where another card takes its place.
TEST(LeaveLines, ALineWhenTheCardHasLeft) {
  TempDir work;
  const std::string link = work.Path() + "/reader";
  SimOnALink sim(link);
  sim.Start("silence:300,valid=12:34:56:78:9A:1500,silence:1200,valid=12:34:56:78:9A:900,valid=0A:0B:0C:0D:0E:900");
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, {"--device", link, "--left", "--count", "5"}), 0);
  EXPECT_EQ(program.WaitExit(15000), 0) << program.StderrText();
  const std::vector<std::string> lines = Lines(program.StdoutText());
  ASSERT_EQ(lines.size(), 5u) << program.StdoutText();
  const std::string said[] = {kCard, "left " + kCard, kCard, "left " + kCard, kOtherCard};
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(30), said[i]) << program.StdoutText();
}

// --- A stay ends on proof -----------------------------------------------------

struct StayCase {
  const char* what;
  std::vector<std::string> simArgs;
  double seconds;
  size_t maxLines;  // a slow reader's first stay may split while its period is learned
  double heldMs;    // the card's last stay, from its line to its left line, at least
};

// The card laid on the reader for 4 s, half a second after its start.
StayCase OneStay(const char* what, std::vector<std::string> readerArgs, double seconds) {
  readerArgs.insert(readerArgs.end(), {"--script", "silence:500,valid:4000,silence:60000"});
  return {what, std::move(readerArgs), seconds, 2, 3500};
}

void PrintTo(const StayCase& c, std::ostream* os) { *os << c.what; }

class CardStays : public ::testing::TestWithParam<StayCase> {};

// With --left: a line when the card comes and one when it has left, and
// none between, however fast the reader repeats (faster than the framing
// gap its frames run together, and only the stay's first is proven), and
// from its second stay on one of each behind a reader slower than a poll
// waits after a first frame.
TEST_P(CardStays, OneLineWhenTheCardComesAndOneWhenItHasLeft) {
  const StayCase& c = GetParam();
  SimulatedReader reader;
  SimProcess program;
  ASSERT_NO_FATAL_FAILURE(reader.StartWithNorqRead(c.simArgs, false, program, {"--left"}));
  const std::vector<std::string> lines = LinesAfterRunning(program, c.seconds * 1000);
  // The last two: the card's last stay, and that it has left.
  const std::vector<std::string> lastLines = {kCard, "left " + kCard};
  ASSERT_GE(lines.size(), lastLines.size()) << program.StdoutText();
  EXPECT_LE(lines.size(), c.maxLines) << program.StdoutText();
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(30), i % 2 == 0 ? kCard : "left " + kCard) << program.StdoutText();
  const size_t first = lines.size() - lastLines.size();
  for (size_t i = 0; i < lastLines.size(); ++i)
    EXPECT_EQ(lines[first + i].substr(30), lastLines[i]) << program.StdoutText();
  // The left line once the card has gone, not while it lay still.
  double cameMs = 0, leftMs = 0;
  int offset = 0;
  ASSERT_TRUE(ParseTimeStamp(lines[lines.size() - 2], cameMs, offset));
  ASSERT_TRUE(ParseTimeStamp(lines.back(), leftMs, offset));
  EXPECT_GE(leftMs - cameMs, c.heldMs) << program.StdoutText();
}

INSTANTIATE_TEST_SUITE_P(Readers, CardStays,
                         ::testing::Values(OneStay("every 20 ms", {"--interval", "20", "--jitter", "2"}, 6.5),
                                           OneStay("every 35 ms in 16 ms packets",
                                                   {"--interval", "35", "--jitter", "3", "--packet", "16"}, 6.5),
                                           OneStay("every 45 ms", {"--interval", "45", "--jitter", "4"}, 5.5),
                                           StayCase{"every 2 s, two stays",
                                                    {"--interval", "2000", "--jitter", "200", "--script",
                                                     "silence:500,valid:6500,silence:4500,valid:6500,silence:60000"},
                                                    21.5,
                                                    6,
                                                    5500}),
                         [](const auto& info) { return TestName(info.param.what); });

// Between two polls the line is listened to. After a silent reader's polls,
// which follow one another at once, a card's frame ends a poll and the next
// shows another card's frame 60 ms later; the two frames 60 and 120 ms after
// that come before the next tick, between two polls, and each is cut by the
// quiet before it and gives its line, where bytes left waiting for the next
// poll would meet in one read of twelve and be dropped. A busy machine may
// take a look between them from norq-read once in a run; a program that
// waited between its polls instead of listening loses most of them.
TEST(ListenedBetweenPolls, CardsThatComeBetweenTwoPollsGiveALineEach) {
  TempDir work;
  const std::string link = work.Path() + "/reader";
  SimOnALink sim(link);
  ASSERT_NO_FATAL_FAILURE(sim.Start(
      "silence:800,valid=12:34:56:78:9A:60,valid=0A:0B:0C:0D:0E:60,valid=12:34:56:78:9A:60,valid=0A:0B:0C:0D:0E:60"));
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, {"--device", link}), 0);
  const std::vector<std::string> lines = LinesAfterRunning(program, 5 * 1040 + 300);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(30), i % 2 == 0 ? kCard : kOtherCard) << program.StdoutText();
  EXPECT_GE(lines.size(), 19u) << "four cards a round, five rounds\n" << program.StdoutText();
}

// The left line of a card behind a reader at 45 ms comes within the period
// and a quarter and 150 ms of its last frame (here with 300 ms more for a
// loaded machine), where a stay's end waited for a poll's silent read.
TEST(LeaveLines, SoonAfterAFastReadersLastFrame) {
  linekit::PtyPair reader;
  ASSERT_EQ(reader.Open(), 0) << reader.LastError();
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, {"--device", reader.SlavePath(), "--left"}), 0);
  ASSERT_EQ(WaitForExclusiveMode(reader.Keeper(), 5000, [&] { return program.Running(); }), 1) << program.StderrText();
  SleepMs(300);
  const std::vector<uint8_t> frame = linekit::ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  double lastFrameMs = 0;
  const int64_t until = linekit::MonotonicNs() + 2000 * linekit::kNsPerMs;
  for (int64_t next = linekit::MonotonicNs(); next < until; next += 45 * linekit::kNsPerMs) {
    linekit::SleepUntilNs(next);
    ASSERT_EQ(reader.WritePaced(frame), 0);
    lastFrameMs = linekit::RealtimeMs();  // its last byte went by then
  }
  const std::vector<std::string> lines = WaitForLines(program, 2, 3000);
  EndAsAsked(program);
  ASSERT_EQ(lines.size(), 2u) << program.StdoutText();
  ASSERT_EQ(lines[1].substr(30), "left " + kCard) << program.StdoutText();
  double leftMs = 0;
  int offset = 0;
  ASSERT_TRUE(ParseTimeStamp(lines[1], leftMs, offset)) << lines[1];
  // The time stamp cuts its milliseconds.
  EXPECT_GE(leftMs + 1, lastFrameMs + 150) << "a period and its slack of silence first";
  EXPECT_LE(leftMs, lastFrameMs + 45 + 45 / 4 + 150 + 300) << program.StdoutText();
}

// --- What the reader sends, and what --all shows of it ----------------------

struct PlayCase {
  const char* what;
  std::vector<std::string> simArgs;
  bool all;
  std::string expected;  // what every line shows after its time stamp; empty: no line at all
};

void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.what; }

class ReaderPlays : public ::testing::TestWithParam<PlayCase> {};

TEST_P(ReaderPlays, LinesShowExactlyWhatWasSent) {
  const PlayCase& c = GetParam();
  SimulatedReader reader;
  SimProcess program;
  ASSERT_NO_FATAL_FAILURE(reader.StartWithNorqRead(c.simArgs, c.all, program));
  // Ten lines, six of a silent reader (its polls take 810 ms each), or none
  // in 2.5 s.
  const size_t wanted = c.expected == "kein Transponder im Feld" ? 6 : 10;
  const std::vector<std::string> lines =
      c.expected.empty() ? WaitForLines(program, 1, 2500) : WaitForLines(program, wanted, 12000);
  EndAsAsked(program);
  if (c.expected.empty()) {
    EXPECT_EQ(program.StdoutText(), "") << "a line for something that was no card";
    return;
  }
  ASSERT_GE(lines.size(), wanted) << program.StdoutText();
  // The first poll may have started in the middle of a frame. Once in ten
  // polls a frame may be missed on a busy machine (a simulator late with a
  // piece past the cycle's 40 ms wait for it, or the program not run within
  // its window), and that is rightly no card either; a cycle that loses
  // frames as a rule loses far more.
  int missed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GT(lines[i].size(), 30u) << lines[i];
    const std::string shown = lines[i].substr(30);
    if (shown == "kein Transponder im Feld" && (i == 0 || ++missed <= 1)) continue;
    EXPECT_EQ(shown, c.expected) << "line " << i << " of\n" << program.StdoutText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReaderPlays,
    ::testing::Values(
        PlayCase{"a damaged frame gives no line", {"--mode", "damaged", "--interval", "250"}, false, ""},
        PlayCase{"a damaged frame, every poll", {"--mode", "damaged", "--interval", "250"}, true, "Fehler"},
        PlayCase{"a silent reader, every poll", {"--mode", "silence"}, true, "kein Transponder im Feld"},
        PlayCase{"split after 1 byte, 16 ms pause",
                 {"--mode", "split", "--split-at", "1", "--split-pause", "16", "--interval", "250"},
                 true,
                 kCard},
        PlayCase{"split after 3 bytes, 25 ms pause",
                 {"--mode", "split", "--split-at", "3", "--split-pause", "25", "--interval", "250"},
                 true,
                 kCard},
        PlayCase{"split after 5 bytes, 25 ms pause",
                 {"--mode", "split", "--split-at", "5", "--split-pause", "25", "--interval", "250"},
                 true,
                 kCard},
        PlayCase{"16 ms USB packets", {"--mode", "valid", "--packet", "16", "--interval", "250"}, true, kCard}),
    [](const auto& info) { return TestName(info.param.what); });

// --- A card held on a reader that repeats its frame -------------------------

struct HeldCase {
  const char* what;
  std::vector<std::string> simArgs;
  bool all;
  double seconds;
  size_t stays = 1;  // without --all, a line each
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.what; }

class HeldCard : public ::testing::TestWithParam<HeldCase> {};

// However fast the reader repeats, and with damaged frames in the middle of
// the stay: one line for the card; with --all, after the first second, the
// card in every poll (at least 90 % here, as on the frame-sync test's real
// lines: a busy machine may take the few ms a 45 ms reader leaves), never
// other data.
TEST_P(HeldCard, OneLineForTheStayAndTheCardInEveryPoll) {
  const HeldCase& c = GetParam();
  SimulatedReader reader;
  SimProcess program;
  ASSERT_NO_FATAL_FAILURE(reader.StartWithNorqRead(c.simArgs, c.all, program));
  const std::vector<std::string> lines = LinesAfterRunning(program, c.seconds * 1000);
  if (!c.all) {
    ASSERT_EQ(lines.size(), c.stays) << program.StdoutText();
    for (const std::string& line : lines) EXPECT_EQ(line.substr(30), kCard) << line;
    return;
  }
  ASSERT_FALSE(lines.empty());
  double first = 0;
  int offset = 0;
  ASSERT_TRUE(ParseTimeStamp(lines[0], first, offset)) << lines[0];
  int polls = 0, shown = 0;
  for (const std::string& line : lines) {
    double at = 0;
    ASSERT_TRUE(ParseTimeStamp(line, at, offset)) << line;
    const std::string what = line.substr(30);
    EXPECT_TRUE(what == kCard || what == "kein Transponder im Feld" || what == "Fehler") << line;
    if (at - first < 1000) continue;
    ++polls;
    if (what == kCard) ++shown;
  }
  EXPECT_GE(polls, 3) << program.StdoutText();
  EXPECT_GE(shown * 100, polls * 90) << program.StdoutText();
}

INSTANTIATE_TEST_SUITE_P(
    Readers, HeldCard,
    ::testing::Values(
        HeldCase{"every 45 ms, one line", {"--mode", "valid", "--interval", "45", "--jitter", "3"}, false, 3},
        HeldCase{"every 45 ms, every poll", {"--mode", "valid", "--interval", "45", "--jitter", "3"}, true, 4},
        HeldCase{"every 120 ms in 16 ms packets, every poll",
                 {"--mode", "valid", "--interval", "120", "--jitter", "5", "--packet", "16"},
                 true,
                 4},
        HeldCase{"every second, every poll", {"--mode", "valid", "--interval", "1000", "--jitter", "20"}, true, 6},
        // Slow readers on a clock that wanders by a tenth: the poll after a
        // stay's first frame waits for the second.
        HeldCase{"every 850 ms, one line", {"--mode", "valid", "--interval", "850", "--jitter", "85"}, false, 6},
        HeldCase{"every 1.2 s, one line", {"--mode", "valid", "--interval", "1200", "--jitter", "120"}, false, 8},
        HeldCase{"every 1.2 s, every poll", {"--mode", "valid", "--interval", "1200", "--jitter", "120"}, true, 8},
        HeldCase{"every second, two stays, a line each",
                 {"--script", "valid:3500,silence:2500,valid:3500", "--interval", "1000", "--jitter", "100"},
                 false,
                 9,
                 2},
        HeldCase{"damaged frames in the stay, one line",
                 {"--script", "valid:1000,damaged:150,valid:1000,damaged:150,valid:1000", "--interval", "60"},
                 false,
                 3}),
    [](const auto& info) { return TestName(info.param.what); });

// --- Held up at random ------------------------------------------------------

// norq-read stopped (SIGSTOP) and let go on (SIGCONT) at random moments,
// inside frames and between them, for up to several frame periods, while
// cards that are rotations of each other take turns on a reader repeating
// every 120 ms, whole and split: every card it prints is the card of the
// turn under way or of the one just over, never the tail of one frame and
// the head of the next, which passes the check as every rotation does.
TEST(StoppedAtRandom, NeverPrintsAWrongCard) {
  const std::vector<std::string> turns = {"11 22 33 44 55", "44 55 11 11 22", "11 22 33 44 55", "33 44 55 11 11",
                                          "11 22 33 44 55", "22 33 44 55 11", "11 22 33 44 55", "44 55 11 11 22"};
  constexpr int kTurnMs = 1500;
  std::string script;
  for (size_t i = 0; i < turns.size(); ++i) {
    std::string hex = turns[i];
    std::replace(hex.begin(), hex.end(), ' ', ':');
    script += std::string(script.empty() ? "" : ",") + (i % 2 == 0 ? "valid=" : "split=") + hex + ":" +
              std::to_string(kTurnMs);
  }
  SimulatedReader reader;
  SimProcess program;
  ASSERT_NO_FATAL_FAILURE(reader.StartWithNorqRead(
      {"--script", script, "--interval", "120", "--jitter", "12", "--split-at", "3", "--split-pause", "8"}, true,
      program));
  const double simStartMs = linekit::RealtimeMs();

  std::mt19937 rng(1201);
  const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const double end = MonotonicMs() + kTurnMs * static_cast<double>(turns.size()) - 300;
  int stops = 0;
  while (MonotonicMs() < end) {
    SleepMs(uniform(30, 300));
    kill(program.Pid(), SIGSTOP);
    ++stops;
    SleepMs(uniform(20, 400));
    kill(program.Pid(), SIGCONT);
  }
  EndAsAsked(program);

  int cards = 0;
  for (const std::string& line : Lines(program.StdoutText())) {
    double at = 0;
    int offset = 0;
    ASSERT_TRUE(ParseTimeStamp(line, at, offset)) << line;
    const std::string what = line.substr(30);
    if (what == "kein Transponder im Feld" || what == "Fehler") continue;
    ++cards;
    const auto turn = static_cast<size_t>(std::max(0.0, at - simStartMs) / kTurnMs);
    const bool played = (turn < turns.size() && what == turns[turn]) || (turn > 0 && what == turns[turn - 1]);
    EXPECT_TRUE(played) << what << " printed " << static_cast<int>(at - simStartMs) << " ms in";
  }
  std::cout << stops << " stops, " << cards << " cards printed" << std::endl;
  EXPECT_GE(cards, 8) << "stopped this often, the cards are still printed now and then";
}

// --- How it ends ------------------------------------------------------------

// Ctrl+C, SIGTERM and SIGHUP during a silent reader's read: it ends at once
// with status 0, the device free and the line as it was.
class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, EndsAtOnceAndGivesTheDeviceBack) {
  linekit::PtyPair reader;
  ASSERT_EQ(reader.Open(), 0) << reader.LastError();
  termios before{};
  ASSERT_EQ(tcgetattr(reader.Keeper(), &before), 0);
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, {"--device", reader.SlavePath()}), 0);
  ASSERT_EQ(WaitForExclusiveMode(reader.Keeper(), 5000, [&] { return program.Running(); }), 1)
      << "it never held the line; " << program.StderrText();
  SleepMs(500);  // in the middle of an 810 ms read

  const double signalled = MonotonicMs();
  program.Signal(GetParam());
  EXPECT_EQ(program.WaitExit(5000), 0) << program.StderrText();
  EXPECT_LT(MonotonicMs() - signalled, 400.0) << "the read was waited out";
  EXPECT_EQ(program.StdoutText() + program.StderrText(), "");
  EXPECT_EQ(ExclusiveMode(reader.Keeper()), 0);
  testing_support::ExpectLineGivenBack(reader, before);  // in the lock directory the program used
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

struct ExitCase {
  const char* what;
  std::vector<std::string> args;  // "$PTY" stands for a pseudo-terminal the test holds by flock
  std::string settings;           // norq.ini in the working directory; empty: none
  int status;
  std::string said;  // on standard error; "$DIR" stands for the working directory
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.what; }

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, SaysWhyOnStandardError) {
  const ExitCase& c = GetParam();
  linekit::PtyPair held;
  ASSERT_EQ(held.Open(), 0) << held.LastError();
  ASSERT_EQ(flock(held.Keeper(), LOCK_EX | LOCK_NB), 0);
  TempDir work;
  if (!c.settings.empty()) std::ofstream(work.Path() + "/norq.ini") << c.settings;
  std::vector<std::string> args = c.args;
  for (std::string& arg : args)
    if (arg == "$PTY") arg = held.SlavePath();
  std::string said = c.said;
  if (const size_t at = said.find("$PTY"); at != std::string::npos) said.replace(at, 4, held.SlavePath());
  if (const size_t at = said.find("$DIR"); at != std::string::npos)
    said.replace(at, 4, std::filesystem::canonical(work.Path()).string());

  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, args, work.Path()), 0);
  EXPECT_EQ(program.WaitExit(5000), c.status) << program.StderrText();
  EXPECT_NE(program.StderrText().find(said), std::string::npos) << program.StderrText();
  EXPECT_EQ(program.StdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ExitStatus,
    ::testing::Values(
        ExitCase{"no such device",
                 {"--device", "/nonexistent/reader"},
                 "",
                 1,
                 "norq-read: cannot open /nonexistent/reader: No such file or directory\nnorq-read: "},
        ExitCase{"a device another program holds",
                 {"--device", "$PTY"},
                 "",
                 1,
                 "norq-read: cannot open $PTY: in use by another program (flock)"},
        ExitCase{"the port from norq.ini cannot be opened",
                 {},
                 "[Value]\nPort=1\n[Ports]\nCOM1=/nonexistent/reader\n",
                 1,
                 "norq-read: cannot open COM1 (/nonexistent/reader): No such file or directory\n"
                 "norq-read: settings from $DIR/norq.ini\n"},
        ExitCase{"the terminal it runs in as the device",
                 {"--device", "/dev/tty"},
                 "",
                 1,
                 "norq-read: cannot open /dev/tty: not a reader's line: /dev/tty is the terminal of whichever program "
                 "opens it\n"},
        ExitCase{"the terminal it runs in from norq.ini",
                 {},
                 "[Value]\nPort=1\n[Ports]\nCOM1=/dev/tty\n",
                 1,
                 "norq-read: cannot open COM1 (/dev/tty): not a reader's line: /dev/tty is the terminal of whichever "
                 "program opens it\n"},
        // A name cannot forge a line of its own, nor send the terminal a sequence.
        ExitCase{"a device name with control characters",
                 {"--device", "/nonexistent/reader\nnorq-read: /dev/pts/0 is back\x1b[2J"},
                 "",
                 1,
                 "norq-read: cannot open /nonexistent/reader\\nnorq-read: /dev/pts/0 is back\\x1B[2J: No such file or "
                 "directory\nnorq-read: "},
        // 0 and below must not become COM0 or COM-1 with an empty path to open.
        ExitCase{"port 5",
                 {},
                 "[Value]\nPort=5\n",
                 1,
                 "norq-read: Port=5 in $DIR/norq.ini is no port from 1 to 4, so there is nothing to read"},
        ExitCase{"port 0",
                 {},
                 "[Value]\nPort=0\n",
                 1,
                 "norq-read: Port=0 in $DIR/norq.ini is no port from 1 to 4, so there is nothing to read"},
        ExitCase{"a negative port",
                 {},
                 "[Value]\nPort=-1\n",
                 1,
                 "norq-read: Port=-1 in $DIR/norq.ini is no port from 1 to 4, so there is nothing to read"},
        ExitCase{"an unknown option", {"--colour"}, "", 2, "norq-read: unknown option --colour\nusage: norq-read"},
        ExitCase{"a count of none", {"--count", "0"}, "", 2, "--count needs 1 to 1000000000 lines"}),
    [](const auto& info) { return TestName(info.param.what); });

// A user outside the serial group is told how to get in. Root opens any
// device, so root plays such a user.
TEST(ExitStatusTest, PermissionDeniedSaysHowToJoinTheSerialGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play a user outside dialout";
  const group* serial = getgrnam("dialout");
  if (serial == nullptr) GTEST_SKIP() << "no group dialout here";
  linekit::PtyPair line;
  ASSERT_EQ(line.Open(), 0) << line.LastError();
  ASSERT_EQ(chown(line.SlavePath().c_str(), 0, serial->gr_gid), 0);
  ASSERT_EQ(chmod(line.SlavePath().c_str(), 0660), 0);
  constexpr char kOutsider[] = "65533";
  SimProcess program;
  ASSERT_EQ(program.Start("/usr/bin/setpriv", {std::string("--reuid=") + kOutsider, std::string("--regid=") + kOutsider,
                                               "--clear-groups", NORQ_READ, "--device", line.SlavePath()}),
            0);
  EXPECT_EQ(program.WaitExit(5000), 1) << program.StderrText();
  EXPECT_NE(program.StderrText().find("norq-read: cannot open " + line.SlavePath() +
                                      ": Permission denied\n"
                                      "norq-read: the device belongs to the group dialout: join it (sudo usermod -aG "
                                      "dialout $USER), then log out and in again\n"),
            std::string::npos)
      << program.StderrText();
}

// Without the handlers a signal would end it with the device held, so it does
// not start. One descriptor beyond the standard three is enough to load the
// libraries one by one, not for the signals' pipe.
TEST(ExitStatusTest, WithoutItsSignalHandlersItDoesNotStart) {
  const testing_support::Captured run =
      testing_support::RunWithDescriptorLimit(NORQ_READ, {"--device", "/nonexistent/reader"}, 4);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "norq-read: cannot catch SIGTERM, SIGINT and SIGHUP\n");
  EXPECT_EQ(run.out, "");
}

// The program with its standard output as the test makes it, and standard
// error on a pipe.
class ProgramWithOutput {
 public:
  // outFd: the descriptor to give it as standard output; -1 for none open.
  ProgramWithOutput(const std::vector<std::string>& args, int outFd) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> argv = {const_cast<char*>(NORQ_READ)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], STDERR_FILENO);
      if (outFd >= 0)
        dup2(outFd, STDOUT_FILENO);
      else
        close(STDOUT_FILENO);
      execv(NORQ_READ, argv.data());
      _exit(127);
    }
    close(err[1]);
    err_ = err[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~ProgramWithOutput() {
    if (pid_ > 0 && status_ == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  void Signal(int number) { kill(pid_, number); }
  // The exit code, -1 while still running after timeoutMs.
  int WaitExit(double timeoutMs) {
    const double giveUp = MonotonicMs() + timeoutMs;
    while (status_ == -2 && MonotonicMs() < giveUp) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else
        SleepMs(5);
    }
    return status_ == -2 ? -1 : status_;
  }
  // What it has written to standard error so far.
  std::string Stderr() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -2;
  int err_ = -1;
};

// Standard output whose reader has gone: it ends with status 1 and says so,
// without waiting for a card; none open at all: the same at once.
TEST(OutputGone, EndsWithStatusOneAndOneLine) {
  linekit::PtyPair reader;
  ASSERT_EQ(reader.Open(), 0) << reader.LastError();
  {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ProgramWithOutput program({"--device", reader.SlavePath()}, out[1]);
    close(out[1]);
    SleepMs(300);
    close(out[0]);  // the reader of its output ends, no card has come
    EXPECT_EQ(program.WaitExit(3000), 1);
    EXPECT_EQ(program.Stderr(), "norq-read: standard output: its reader has gone\n");
  }
  {
    ProgramWithOutput program({"--device", reader.SlavePath()}, -1);
    EXPECT_EQ(program.WaitExit(3000), 1);
    EXPECT_EQ(program.Stderr(), "norq-read: standard output is not open: nowhere to write the reads\n");
  }
  EXPECT_EQ(ExclusiveMode(reader.Keeper()), 0) << "the device is still held";
}

// A line that cannot go out because nobody reads the pipe does not hold the
// program: a signal still ends it at once.
TEST(OutputGone, AFullPipeDoesNotHoldOffASignal) {
  linekit::PtyPair reader;
  ASSERT_EQ(reader.Open(), 0) << reader.LastError();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Filled without blocking the test; the program gets it blocking, as a shell's pipe is.
  ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (write(out[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
  ProgramWithOutput program({"--device", reader.SlavePath()}, out[1]);
  ASSERT_EQ(WaitForExclusiveMode(reader.Keeper(), 5000), 1);
  ASSERT_EQ(reader.WritePaced({0x12, 0x34, 0x56, 0x78, 0x9A, 0x92}), 0);
  SleepMs(500);  // its line waits for room

  const double signalled = MonotonicMs();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitExit(3000), 0) << program.Stderr();
  EXPECT_LT(MonotonicMs() - signalled, 400.0);
  EXPECT_EQ(ExclusiveMode(reader.Keeper()), 0);
  close(out[0]);
  close(out[1]);
}

// --- The device goes and comes back -----------------------------------------

// The simulator killed outright and a new one started on the same --link, as
// a USB adapter is pulled out and plugged in again: the same card gives a
// line again, and standard error says what happened.
TEST(DeviceGone, ReaderKilledAndRestartedOnTheSameLinkIsReadAgain) {
  TempDir work;
  const std::string link = work.Path() + "/reader";
  SimOnALink first(link);
  first.Start("valid=12:34:56:78:9A:1000");
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, {"--device", link}), 0);
  ASSERT_EQ(WaitForLines(program, 1, 5000).size(), 1u) << program.StderrText();

  first.Process().Signal(SIGKILL);
  ASSERT_EQ(first.Process().WaitExit(3000), 128 + SIGKILL);
  // A killed simulator leaves its link behind; udev removes a by-id name when
  // its adapter goes, and so does the test.
  unlink(link.c_str());
  const std::string gone = "norq-read: " + link + " has gone; waiting for it to come back\n";
  const double giveUp = MonotonicMs() + 3000;
  while (program.StderrText() != gone && MonotonicMs() < giveUp) SleepMs(10);
  EXPECT_EQ(program.StderrText(), gone);
  // Away for a while: the name leads nowhere, and between its looks for it
  // the program waits rather than reads a line that is not there at once.
  const double cpuBefore = program.CpuSeconds();
  SleepMs(1500);
  EXPECT_LT(program.CpuSeconds() - cpuBefore, 0.15) << "it spins while the device is away";

  SimOnALink second(link);
  second.Start("valid=12:34:56:78:9A:1000");
  const std::vector<std::string> lines = WaitForLines(program, 2, 6000);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitExit(3000), 0);
  ASSERT_EQ(lines.size(), 2u) << "the card was not read again from the device that came back";
  EXPECT_EQ(lines[1].substr(30), kCard);
  EXPECT_EQ(program.StderrText(), gone + "norq-read: " + link + " is back\n");
}

}  // namespace
