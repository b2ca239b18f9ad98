// Speed, idle load and long-run figures of the reader core on a
// pseudo-terminal that plays the reader. Run by scripts/bench.

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_options.h"
#include "bench/card_stays.h"
#include "bench/column_table.h"
#include "bench/held_card.h"
#include "bench/latency_histogram.h"
#include "bench/process_stats.h"
#include "bench/pyserial_probe.h"
#include "bench/reader_load.h"
#include "bench/result_table.h"
#include "bench/samples.h"
#include "bench/stall_soak.h"
#include "bench/ui_probe.h"
#include "linekit/frame_oracle.h"
#include "linekit/frame_sync.h"
#include "linekit/line_clock.h"
#include "linekit/paced_writer.h"
#include "linekit/pty_pair.h"
#include "linekit/reader_line.h"
#include "linekit/sim_process.h"
#include "linekit/watched_cycle.h"
#include "transponder/frame_cutter.h"
#include "transponder/poll_cycle.h"
#include "transponder/serial_link.h"
#include "window/qt_message_pump.h"

#ifndef NORQ_READER_SIM
// Fallbacks for a build that passes no paths. main copies them into the options before
// ParseBenchOptions reads the command line.
#define NORQ_READER_SIM "norq-reader-sim"
#endif

#ifndef NORQ_DEMO
#define NORQ_DEMO "norq-demo"
#endif

#ifndef NORQ_READ
#define NORQ_READ "norq-read"
#endif

#ifndef NORQ_BENCH_SOURCE_DIR
// Has to be a string literal: main joins it to "/pyserial_latency.py" and the other script names
// by placing the literals side by side, which the compiler does only with literals. The fallback
// is relative, so it holds only when the bench is started from the directory above bench.
#define NORQ_BENCH_SOURCE_DIR "bench"
#endif

namespace {

using bench::BenchOptions;
using bench::ParseBenchOptions;
using bench::ResultTable;
using bench::Samples;
using linekit::CycleRecord;
using linekit::HexText;
using linekit::IndexedFrame;
using linekit::MonotonicNs;
using linekit::NsToMs;
using linekit::PacedWriter;
using linekit::PtyPair;
using linekit::ReaderLine;
using linekit::WatchedCycle;
using transponder::SerialLink;

// Targets.
constexpr double kLatencyMedianMaxMs = 4.5;
constexpr double kLatencyP99MaxMs = 6.0;
// norq-read's line: the cycle's latency and its way through a pipe.
constexpr double kReadMedianMaxMs = 5.0;
// These limits lie 0.5 ms above the cycle's own, which is the room left for formatting the line,
// the pipe and the wake-up of this process.
constexpr double kReadP99MaxMs = 6.5;
// Frames for norq-read come this far apart: each arrives while a cycle's
// first read waits, as a reader's frames do, and each has new data, so each
// gives a line.
constexpr int64_t kReadFrameIntervalNs = 300 * linekit::kNsPerMs;
// Taken from the link itself: with nothing on the line a read has to last just as long as the
// link's timeout, neither returning early nor overrunning.
constexpr double kSilentReadMs = SerialLink::kReadTimeoutMs;
constexpr double kSilentReadToleranceMs = 3.0;
constexpr double kIdleCpuMaxPct = 0.5;
// The window, from outside: a window manager's ping and a key's way to the
// screen (99th percentile, worst reader mode), "Ende" to the process's end.
constexpr double kUiPingP99MaxMs = 16.0;
constexpr double kUiKeyP99MaxMs = 25.0;
constexpr double kEndeMaxMs = 150.0;
// A soak's resident memory may move by a few pages, no more.
constexpr int64_t kSoakRssGrowthMaxKb = 256;
// Frame synchronisation: frames shown right at 300 and 1000 ms, in %.
constexpr double kSyncShownMinPct = 99.0;

// The frame starts this long after the read it is meant for began, so that
// the read is surely waiting when the first byte comes.
constexpr int64_t kFrameDelayNs = 30 * linekit::kNsPerMs;

// Goes to stderr, so that the tables and the closing "bench:" line on stdout are not mixed with
// progress.
void Progress(const std::string& text) { std::fprintf(stderr, "norq-bench: %s\n", text.c_str()); }

// A cycle on a tick, as the window runs it: Qt holds back a timer's ticks
// while its own handler runs, so a tick that fell due during the cycle
// starts the next one as soon as it has returned.
void RunCycleOnTick(QTimer& tick, WatchedCycle& cycle) {
  // Read before the cycle runs, while it still tells when the next tick is due. Asked afterwards,
  // it would no longer show that a tick fell due in between. On a stopped timer remainingTime() is
  // -1, which makes a deadline that never expires.
  const QDeadlineTimer nextTick(tick.remainingTime(), Qt::PreciseTimer);
  // A tick due in 200 ms has expired after a silent read of some 800 ms, so the next cycle follows
  // at once; after a cycle of 50 ms it has not, and the timer starts the next one itself. The zero
  // timer goes through the event loop instead of calling on directly, so the stack does not grow
  // and quit() gets its turn. With tick as its context, the call is dropped if tick is destroyed
  // first.
  if (cycle.Run() && tick.isActive() && nextTick.hasExpired())
    QTimer::singleShot(0, &tick, [&tick, &cycle] { RunCycleOnTick(tick, cycle); });
}

// Opens the link on the reader's pseudo-terminal; empty, or why it could not.
std::string OpenReaderLine(ReaderLine& line) {
  // Opening takes two steps, pseudo-terminal and link. If the pseudo-terminal is open, the link
  // was the one that failed, so its error is the one to report.
  if (line.Open() == 0) return std::string();
  return "cannot open a pseudo-terminal: " + (line.pty.IsOpen() ? line.link.LastError() : line.pty.LastError());
}

// The line's past before it was opened is unknown, so a frame counts only
// once the link has seen it quiet for a framing gap after the opening.
std::string OpenSettledReaderLine(ReaderLine& line) {
  const std::string error = OpenReaderLine(line);
  // Twice the gap leaves a margin over the single gap the link needs to have seen. The wait comes
  // after a failed opening too, where it only costs time.
  linekit::SleepMs(2 * transponder::FrameCutter::kGapMs);
  return error;
}

// A reader line the bench plays from a thread of its own, polled by the
// program's cycle with the Qt message pump.
struct PlayedLine {
  // The order of the members matters, since they are initialised in this order: error opens the
  // line as a side effect, and only then is there a master side to give the writer and an open
  // link for the cycle. They are destroyed the other way round, so cycle and writer go before the
  // line they use. Users check error before they play anything.
  ReaderLine line;
  std::string error = OpenSettledReaderLine(line);
  PacedWriter writer{line.pty.Master()};
  WatchedCycle cycle{line.link, shell::QtMessagePump()};
};

// The cycle showed this frame as good data.
bool Shows(const CycleRecord& outcome, const std::vector<uint8_t>& frame) {
  // The status alone would not do: a frame left over from an earlier cycle could also end as good
  // data, so the text has to match this very frame.
  return outcome.status == transponder::kStatusDataOk && outcome.data == HexText(frame);
}

// How a cycle went wrong, for the first one that did.
std::string Mismatch(const std::string& which, const CycleRecord& outcome, const std::vector<uint8_t>& frame) {
  return which + ": \"" + outcome.status + "\" data \"" + outcome.data + "\", expected \"" + HexText(frame) + "\"";
}

// Only frames that came through right give a value in ms; the others are counted in bad and leave
// no latency behind. Unless a run broke off, ms.Count() + bad is the number of frames tried. error
// is for trouble with the run itself, not with a single frame.
struct LatencyResult {
  Samples ms;
  int bad = 0;
  std::string firstBad;
  std::string error;
};

// Frames into cycles that wait in their first read, back to back.
LatencyResult MeasureCycleLatency(int frames) {
  LatencyResult result;
  PlayedLine played;
  result.error = played.error;
  if (!result.error.empty()) return result;
  std::vector<uint8_t> frame;
  bool sent = false;
  // Called from within cycle.Run() as its first read begins. Run() holds this thread until the
  // cycle is over, so the frame is only handed over here, and the writer sends it when its time
  // comes. frame and sent are captured by reference: each round of the loop fills them anew before
  // it runs the cycle.
  played.cycle.OnFirstRead(
      [&](int64_t readStartNs) { sent = played.writer.Send(frame, readStartNs + kFrameDelayNs) == 0; });

  for (int i = 0; i < frames; ++i) {
    frame = IndexedFrame(i);
    // Cleared each time, so that a cycle that never came to its first read, or whose frame was
    // refused, is not timed against the frame before it. lastByteNs is then -1 and the round
    // counts as bad.
    sent = false;
    played.cycle.Run();
    const int64_t lastByteNs = sent ? played.writer.WaitSent(2000) : -1;
    const CycleRecord& outcome = played.cycle.Last();
    if (lastByteNs > 0 && Shows(outcome, frame)) {
      // Counted from the last byte, so neither the 30 ms of delay nor the frame's time on the line
      // is part of it. With the last byte out at 33 ms and the result at 37 ms after the read
      // began, the value is 4 ms.
      result.ms.Add(NsToMs(outcome.resultNs - lastByteNs));
      continue;
    }
    if (++result.bad == 1) result.firstBad = Mismatch("frame " + std::to_string(i), outcome, frame);
    // Bytes of a frame that went wrong may still be waiting. Left there, they would run into the
    // next frame and spoil that one as well.
    played.line.pty.DiscardPendingInput();
  }
  return result;
}

// The same frames into pyserial's read(200), in a Python child.
LatencyResult MeasurePyserialLatency(const BenchOptions& options) {
  LatencyResult result;
  PtyPair pty;
  if (pty.Open() != 0) {
    result.error = "cannot open a pseudo-terminal: " + pty.LastError();
    return result;
  }
  PacedWriter writer(pty.Master());
  bench::PyserialProbe probe;
  if (probe.Start(options.python, options.pyserialScript, pty.SlavePath(), options.pyserialFrames) != 0) {
    result.error = probe.LastError();
    return result;
  }
  // The child and this loop go in step, two lines a frame: "ready" before a read, then what the
  // read gave. If "ready" is missing the two are out of step and no later line could be matched to
  // its frame, so the run breaks off.
  for (int i = 0; i < options.pyserialFrames; ++i) {
    std::string line;
    // The first one waits for Python to start and open the line.
    if (probe.NextLine(&line, i == 0 ? 20000 : 5000) != 0 || line != "ready") {
      result.error =
          "frame " + std::to_string(i) + ": expected \"ready\", got \"" + line + "\" (" + probe.LastError() + ")";
      break;
    }
    // Indexes from 100000 here and from 200000 for norq-read, while the cycle's frames count from
    // 0, so the three runs do not share indexes unless one is made that long.
    const std::vector<uint8_t> frame = IndexedFrame(100000 + i);
    // "ready" is written before the child is in its read; the delay gives it time to get there, so
    // the frame finds the read waiting as it does in the cycle's measurement.
    writer.Send(frame, MonotonicNs() + kFrameDelayNs);
    const int64_t lastByteNs = writer.WaitSent(2000);
    if (probe.NextLine(&line, 5000) != 0) {
      result.error = "frame " + std::to_string(i) + ": " + probe.LastError();
      break;
    }
    // The child's line has three fields: the time the read returned, in seconds, the number of
    // bytes, and the bytes in hex. If the first field cannot be parsed the stream has failed and
    // count stays -1, which matches no frame size, so a garbled line counts as bad.
    std::istringstream fields(line);
    double returnedSeconds = 0;
    int count = -1;
    std::string hex;
    fields >> returnedSeconds >> count >> hex;
    if (lastByteNs > 0 && count == static_cast<int>(frame.size()) && hex == linekit::HexDigits(frame)) {
      // The difference means something only because both times are on the same clock: the script
      // has to report the monotonic clock that MonotonicNs() reads, in seconds.
      result.ms.Add(returnedSeconds * 1000.0 - NsToMs(lastByteNs));
      continue;
    }
    if (++result.bad == 1) result.firstBad = "frame " + std::to_string(i) + ": read gave \"" + line + "\"";
    pty.DiscardPendingInput();
  }
  // The child is ended after a break as well. Its status is reported only if nothing went wrong
  // before, so that the first cause is not overwritten by what followed from it.
  const int status = probe.Finish();
  if (result.error.empty() && status != 0)
    result.error = "the Python probe ended with status " + std::to_string(status);
  return result;
}

// Frames with new data each into norq-read, a child with its standard output
// on a pipe: from the write of a frame's last byte to its line out of the pipe.
LatencyResult MeasureReadLatency(const BenchOptions& options) {
  LatencyResult result;
  PtyPair pty;
  if (pty.Open() != 0) {
    result.error = "cannot open a pseudo-terminal: " + pty.LastError();
    return result;
  }
  linekit::SimProcess program;
  if (program.Start(options.read, {"--device", pty.SlavePath()}) != 0) {
    result.error = "cannot start " + options.read;
    return result;
  }
  // It holds the line once exclusive mode is set on it.
  if (linekit::WaitForExclusiveMode(pty.Keeper(), 5000, [&] { return program.Running(); }) != 1) {
    result.error = "norq-read never held the line: " + program.StderrText();
    return result;
  }
  PacedWriter writer(pty.Master());
  // All frames are set against this one start and not against the frame before, so time spent on a
  // line does not add up: frame 3 is due 900 ms after frame 0 however long the lines took.
  const int64_t firstNs = MonotonicNs() + kReadFrameIntervalNs;
  for (int i = 0; i < options.readFrames; ++i) {
    const std::vector<uint8_t> frame = IndexedFrame(200000 + i);
    writer.Send(frame, firstNs + i * kReadFrameIntervalNs);
    const int64_t lastByteNs = writer.WaitSent(2000);
    // With frames 300 ms apart, a line that has not come within a second is taken as missing; the
    // frame then counts as bad, and the run goes on.
    const std::string line = program.TakeLine(1000);
    // Taken before the line is looked at, so that parsing and comparing are not counted as
    // norq-read's time.
    const int64_t lineNs = MonotonicNs();
    // "2026-12-21T10:15:30.123+01:00 12 34 56 78 9A"
    const size_t blank = line.find(' ');
    // The time stamp has no blank in it but the data has, so the first blank is the one to cut at.
    // In the example it is at position 29, and the text from position 30 on, "12 34 56 78 9A", is
    // compared with the frame. An empty line has no blank and counts as bad.
    if (lastByteNs > 0 && blank != std::string::npos && line.substr(blank + 1) == HexText(frame)) {
      result.ms.Add(NsToMs(lineNs - lastByteNs));
      continue;
    }
    if (++result.bad == 1)
      result.firstBad = "frame " + std::to_string(i) + ": line \"" + line + "\", expected " + HexText(frame);
  }
  // norq-read runs until it is told to stop. It is expected to take SIGTERM as an orderly end and
  // leave with status 0 within 3 s; any other status makes the whole run an error, even if each
  // frame had its line.
  program.Signal(SIGTERM);
  const int status = program.WaitExit(3000);
  if (status != 0) result.error = "norq-read ended with status " + std::to_string(status) + ": " + program.StderrText();
  return result;
}

// Nobody writes to the pseudo-terminal, so each read has to run out its timeout and return 0. Any
// other return, bytes or a failure, ends the run with *error set; the values gathered up to then
// are still returned. error must not be null and is empty after a good run.
Samples MeasureSilentRead(int reads, std::string* error) {
  Samples ms;
  ReaderLine line;
  *error = OpenReaderLine(line);
  if (!error->empty()) return ms;
  SerialLink& link = line.link;
  uint8_t buffer[SerialLink::kMaxRead];
  for (int i = 0; i < reads; ++i) {
    const int64_t begin = MonotonicNs();
    const int n = link.Read(buffer, SerialLink::kMaxRead);
    const int64_t end = MonotonicNs();
    if (n != 0) {
      *error = "a silent read returned " + std::to_string(n);
      return ms;
    }
    ms.Add(NsToMs(end - begin));
  }
  return ms;
}

// cpuPct is the processor time of this process as a share of the wall time, so 100 would be one
// core kept busy.
struct IdleResult {
  double cpuPct = 0;
  double wallSeconds = 0;
  int64_t cycles = 0;
  int64_t otherResults = 0;  // cycles that did not end "kein Transponder im Feld"
};

// Cycles as the program runs them: a 200 ms timer in the event loop.
IdleResult MeasureIdleCpu(QCoreApplication& app, SerialLink& link, double seconds) {
  IdleResult result;
  WatchedCycle cycle(link, shell::QtMessagePump());
  // Counts rather than stops: a stray result leaves the CPU figure usable, and main checks the
  // count in a row of its own.
  cycle.OnStatus([&](const CycleRecord& outcome) {
    if (outcome.status != transponder::kStatusNoTransponder) ++result.otherResults;
  });
  // Declared after cycle and so destroyed before it. A follow-up cycle still queued when the loop
  // ends has tick as its context and is dropped with it, instead of running on a cycle that is
  // gone.
  QTimer tick;
  tick.setInterval(static_cast<int>(transponder::PollCycle::kTickMs));
  QObject::connect(&tick, &QTimer::timeout, [&] { RunCycleOnTick(tick, cycle); });
  tick.start();
  // Only asks the loop to end: a cycle under way finishes first, so the run may last longer than
  // seconds. The percentage is therefore worked out from the wall time measured around exec() and
  // not from the time asked for.
  QTimer::singleShot(static_cast<int>(seconds * 1000), &app, &QCoreApplication::quit);

  const double cpuBegin = bench::ProcessCpuSeconds();
  const int64_t wallBegin = MonotonicNs();
  app.exec();
  const double cpuEnd = bench::ProcessCpuSeconds();
  const int64_t wallEnd = MonotonicNs();

  result.wallSeconds = static_cast<double>(wallEnd - wallBegin) / linekit::kNsPerSecond;
  // 0.05 s of processor time in 10 s of wall time gives 0.5 %, just at the limit of
  // kIdleCpuMaxPct.
  result.cpuPct = 100.0 * (cpuEnd - cpuBegin) / result.wallSeconds;
  result.cycles = cycle.CyclesRun();
  return result;
}

// The memory figures stay -1 until they are read, so a soak that could not open its line is not
// mistaken for one without growth. Latencies go into a histogram and not into Samples, which would
// have to hold one value for each frame.
struct SoakResult {
  std::string error;
  double wallSeconds = 0;
  int64_t cycles = 0;
  int64_t framesSent = 0;
  int64_t framesShown = 0;
  int64_t otherResults = 0;
  std::string firstOther;
  int64_t rssStartKb = -1;
  int64_t rssEndKb = -1;
  int64_t rssPeakKb = -1;
  std::vector<int64_t> rssByMinuteKb;  // -1 for minutes not reached
  bench::LatencyHistogram latencyMs;
};

// A frame into every cycle for the whole soak: the 200 ms timer starts one
// cycle per tick, and each cycle takes one frame, so this is as fast as
// the program takes frames without losing any.
SoakResult Soak(QCoreApplication& app, double minutes) {
  SoakResult result;
  PlayedLine played;
  result.error = played.error;
  if (!result.error.empty()) return result;
  int64_t index = 0;
  std::vector<uint8_t> frame;
  played.cycle.OnFirstRead([&](int64_t readStartNs) {
    frame = IndexedFrame(index);
    // Vary where in the read the frame lands: 0 to 50 ms after it began.
    const int64_t delayNs = (index * 7919 % 51) * linekit::kNsPerMs;
    // Raised only after the frame and its delay have been made from it. 7919 leaves 14 when
    // divided by 51, so the delays run 0, 14, 28, 42, 5 ms and so on, and 51 frames in a row meet
    // each value from 0 to 50 once.
    ++index;
    played.writer.Send(frame, readStartNs + delayNs);
  });
  played.cycle.OnStatus([&](const CycleRecord& outcome) {
    // Makes sure that the time belongs to the frame of this cycle: a cycle that ended without its
    // frame may get here while the writer is still sending it.
    const int64_t lastByteNs = played.writer.WaitSent(2000);
    if (Shows(outcome, frame) && lastByteNs > 0) {
      ++result.framesShown;
      result.latencyMs.Add(NsToMs(outcome.resultNs - lastByteNs));
      return;
    }
    // Only the first failure is kept as text. The rest are counted, so a soak that goes wrong for
    // hours does not gather strings that would show up as memory growth.
    if (++result.otherResults == 1)
      result.firstOther = Mismatch("cycle " + std::to_string(played.cycle.CyclesRun() + 1), outcome, frame);
    played.line.pty.DiscardPendingInput();
  });

  QTimer tick;
  tick.setInterval(static_cast<int>(transponder::PollCycle::kTickMs));
  QObject::connect(&tick, &QTimer::timeout, [&] { RunCycleOnTick(tick, played.cycle); });
  // Everything the soak keeps is allocated before its start is measured.
  result.rssByMinuteKb.assign(static_cast<size_t>(minutes), -1);
  // The list has one place for each whole minute, 2 for a soak of 2.5 minutes. A reading that
  // comes when the list is full still counts for the peak but is not stored, so the list never
  // grows while the soak runs.
  size_t minutesDone = 0;
  QTimer memory;
  memory.setInterval(60000);
  QObject::connect(&memory, &QTimer::timeout, [&] {
    const int64_t kb = bench::ResidentKb();
    result.rssPeakKb = std::max(result.rssPeakKb, kb);
    if (minutesDone < result.rssByMinuteKb.size()) result.rssByMinuteKb[minutesDone++] = kb;
  });
  QTimer::singleShot(static_cast<int>(minutes * 60000), &app, &QCoreApplication::quit);

  // Read as late as possible, after the callbacks, the timers and the list of minutes are set up,
  // so that their memory is part of the start and not of the growth.
  result.rssStartKb = bench::ResidentKb();
  result.rssPeakKb = result.rssStartKb;
  const int64_t framesBefore = played.writer.FramesSent();
  const int64_t wallBegin = MonotonicNs();
  tick.start();
  memory.start();
  app.exec();
  tick.stop();
  memory.stop();
  result.wallSeconds = static_cast<double>(MonotonicNs() - wallBegin) / linekit::kNsPerSecond;
  // The last frame may still be on its way when the loop ends; without this wait it could be
  // missing from the count of frames sent.
  played.writer.WaitSent(2000);
  result.framesSent = played.writer.FramesSent() - framesBefore;
  result.cycles = played.cycle.CyclesRun();
  result.rssEndKb = bench::ResidentKb();
  // Memory is otherwise looked at once a minute, so a soak of less than a minute has only its
  // start and its end to make a peak of.
  result.rssPeakKb = std::max(result.rssPeakKb, result.rssEndKb);
  return result;
}

// One pattern at one interval, summed over its phases. right and other are what the cycles showed,
// none the cycles that ended without a transponder, and noneWithBytes those of them in which bytes
// had come all the same.
struct SyncRow {
  std::string pattern;
  int intervalMs = 0;
  int sent = 0, right = 0, other = 0, none = 0, noneWithBytes = 0, runs = 0;
  std::string firstProblem;
};

// The share leaves out the 200 ms rows, where frames come as fast as the ticks and one may be
// lost; wrong takes them in, since other data is not allowed at any speed. With nothing sent the
// share is 0, so an empty run misses its target.
struct SyncFigures {
  std::vector<SyncRow> rows;
  std::vector<std::string> errors;
  int sentCounted = 0;  // at 300 and 1000 ms
  int rightCounted = 0;
  int wrong = 0;  // cycles with other data, all patterns
  double ShownPct() const { return sentCounted > 0 ? 100.0 * rightCounted / sentCounted : 0; }
};

// Every reader pattern at a frame every 200, 300 and 1000 ms, each from
// six phases against the ticks, played by the simulator side by side.
SyncFigures MeasureFrameSync(const BenchOptions& options) {
  const std::vector<int> intervals = {200, 300, 1000};
  // Steps of 35 ms from 0 to 175 spread the starts over one 200 ms tick, so frames fall early, in
  // the middle and late in it.
  const std::vector<int> phases = {0, 35, 70, 105, 140, 175};
  std::vector<linekit::SyncRun> runs;
  // Phase is the innermost loop, so the six runs that make up a row stand next to each other; the
  // grouping below depends on that. Each pattern gives 3 x 6 = 18 runs.
  for (const linekit::ReaderPattern& pattern : linekit::StandardPatterns())
    for (int interval : intervals)
      for (int phase : phases)
        runs.push_back({pattern, interval, interval == 200 ? 12 : interval == 300 ? 8 : 4, phase});

  SyncFigures figures;
  for (const linekit::SyncResult& r : linekit::RunSideBySide(options.simulator, runs)) {
    if (!r.error.empty()) figures.errors.push_back(r.Name() + ": " + r.error);
    // A new row begins when the pattern or the interval differs from the last row's. This needs
    // the results in the order of runs: in any other order one pattern would be spread over
    // several rows.
    if (figures.rows.empty() || figures.rows.back().pattern != r.run.pattern.name ||
        figures.rows.back().intervalMs != r.run.intervalMs) {
      SyncRow row;
      row.pattern = r.run.pattern.name;
      row.intervalMs = r.run.intervalMs;
      figures.rows.push_back(row);
    }
    SyncRow& row = figures.rows.back();
    ++row.runs;
    row.sent += r.sent;
    row.right += r.shownRight;
    row.other += r.shownOther;
    row.none += r.noTransponder;
    row.noneWithBytes += r.noTransponderWithBytes;
    // 7 of 8 frames shown right is a loss at 300 ms but not at 200 ms, where only other data or a
    // broken rule is reported.
    const bool lost = r.run.intervalMs != 200 && r.shownRight != r.sent;
    // Keeps the first phase that went wrong and its story, one for each row. main turns it into a
    // problem, which is enough to make the bench fail.
    if (row.firstProblem.empty() && (r.shownOther > 0 || lost || !r.brokenRules.empty()))
      row.firstProblem = "phase " + std::to_string(r.run.phaseMs) + " ms, cycles " + r.story +
                         (r.brokenRules.empty() ? "" : ", broke: " + r.brokenRules.front());
    figures.wrong += r.shownOther;
    if (r.run.intervalMs != 200) {
      figures.sentCounted += r.sent;
      figures.rightCounted += r.shownRight;
    }
  }
  return figures;
}

std::string SyncTableText(const SyncFigures& figures) {
  using Align = bench::ColumnTable::Align;
  bench::ColumnTable table({{"frame synchronisation", 22, Align::kLeft},
                            {"every", 5, Align::kRight},
                            {"sent", 5, Align::kRight},
                            {"right", 5, Align::kRight},
                            {"other", 5, Align::kRight},
                            {"\"kein Transponder\"", 20, Align::kLeft},
                            {"result", 0, Align::kLeft}});
  for (const SyncRow& row : figures.rows) {
    const bool counted = row.intervalMs != 200;
    // The row's own verdict: no other data at all, each frame shown right unless the interval is
    // 200 ms, and at least one frame sent, so a row whose runs never started does not pass with 0
    // of 0.
    const bool met = row.other == 0 && (!counted || row.right == row.sent) && row.sent > 0;
    const std::string none = std::to_string(row.none) + " (" + std::to_string(row.noneWithBytes) + " with bytes)";
    table.AddRow({row.pattern, std::to_string(row.intervalMs), std::to_string(row.sent), std::to_string(row.right),
                  std::to_string(row.other), none, met ? "ok" : "MISSED"});
  }
  return table.Text();
}

std::string Kb(int64_t kb) { return std::to_string(kb) + " kB"; }

std::string SpreadText(const bench::UiProbe::Spread& s) {
  // A spread without values is shown as a dash, as its zeros or placeholders would read like very
  // good times.
  if (s.count <= 0) return "-";
  return ResultTable::Number(s.median) + " / " + ResultTable::Number(s.p99) + " / " + ResultTable::Number(s.max);
}

// Each reader mode: pings, keys (those timed; in brackets those a frame took
// away unseen, and those that met a frame with other data), clicks on "Ende".
std::string UiTableText(const bench::UiProbe& ui) {
  using Align = bench::ColumnTable::Align;
  bench::ColumnTable table({{"window (Xvfb)", 20, Align::kLeft},
                            {"ping med / p99 / max ms", 24, Align::kLeft},
                            {"key med / p99 / max ms", 24, Align::kLeft},
                            {"keys (unseen, other)", 20, Align::kLeft},
                            {"Ende med / max ms (runs)", 0, Align::kLeft}});
  for (const bench::UiProbe::Mode& mode : ui.Modes()) {
    // Reads like "120 (3, 1)": 120 keys timed, 3 that a frame took away unseen, 1 that met a frame
    // with other data.
    const std::string keys = std::to_string(mode.key.count) + " (" + std::to_string(mode.keysOverwritten) + ", " +
                             std::to_string(mode.keysNewData) + ")";
    const std::string ende = mode.ende.count > 0
                                 ? ResultTable::Number(mode.ende.median) + " / " + ResultTable::Number(mode.ende.max) +
                                       " (" + std::to_string(mode.ende.count) + ")"
                                 : "-";
    table.AddRow({bench::UiProbe::Describe(mode.name), SpreadText(mode.ping), SpreadText(mode.key), keys, ende});
  }
  return table.Text();
}

// Errors are copied into problems under the name of the part, and a single problem makes main
// return 1, even if the rows that were measured meet their targets. The three functions below do
// the same for their parts.
bench::HeldCardFigures MeasureHeld(const BenchOptions& options, std::vector<std::string>& problems) {
  Progress("a held card on a repeating reader, side by side");
  bench::HeldCardFigures held = bench::MeasureHeldCard(options.simulator, options.read);
  for (const std::string& error : held.errors) problems.push_back("held card: " + error);
  return held;
}

bench::StayFigures MeasureStays(const BenchOptions& options, std::vector<std::string>& problems) {
  Progress("a card laid on and taken off, three times, behind readers of 20 ms to 3 s, side by side");
  bench::StayFigures stays = bench::MeasureStays(options.simulator, options.read);
  for (const std::string& error : stays.errors) problems.push_back("card stays: " + error);
  return stays;
}

bench::LoadFigures MeasureLoad(const BenchOptions& options, std::vector<std::string>& problems) {
  Progress("CPU and system calls behind a reader, " + ResultTable::Number(options.loadSeconds, 0) + " s");
  bench::LoadFigures load =
      bench::MeasureReaderLoad(options.simulator, options.read, options.demo, options.loadSeconds);
  for (const std::string& error : load.errors) problems.push_back("reader load: " + error);
  return load;
}

bench::StallFigures MeasureStallSoak(const BenchOptions& options, std::vector<std::string>& problems) {
  Progress("stall soak: the programs stopped at random " + ResultTable::Number(options.stoppedSeconds, 0) +
           " s, then starved " + ResultTable::Number(options.starvedSeconds, 0) + " s");
  bench::StallSettings settings;
  settings.simulator = options.simulator;
  settings.read = options.read;
  settings.demo = options.demo;
  settings.python = options.python;
  settings.windowScript = options.stallScript;
  settings.stoppedSeconds = options.stoppedSeconds;
  settings.starvedSeconds = options.starvedSeconds;
  settings.readers = options.stallReaders;
  bench::StallFigures stalls = bench::MeasureStalls(settings);
  for (const std::string& error : stalls.errors) problems.push_back("stall soak: " + error);
  return stalls;
}

// The norq-read row behind the 45 ms reader, or none.
const bench::LoadRow* ReadBehindFastReader(const bench::LoadFigures& load) {
  // The pointer goes into load.rows, so it is good only as long as load lives and its rows are not
  // changed. If no row has a period of 45 ms the result is null, which main prints as -1.
  for (const bench::LoadRow& row : load.rows)
    if (row.program == "norq-read" && row.periodMs == 45) return &row;
  return nullptr;
}

int StallWrong(const bench::StallFigures& stalls) {
  int wrong = 0;
  for (const bench::StallRow& row : stalls.rows) wrong += row.wrong;
  return wrong;
}

}  // namespace

int main(int argc, char** argv) {
  // Needed before the measurements: the timers and the loops that MeasureIdleCpu and Soak run
  // belong to it.
  QCoreApplication app(argc, argv);
  BenchOptions options;
  options.pyserialScript = NORQ_BENCH_SOURCE_DIR "/pyserial_latency.py";
  options.simulator = NORQ_READER_SIM;
  options.demo = NORQ_DEMO;
  options.read = NORQ_READ;
  options.uiScript = NORQ_BENCH_SOURCE_DIR "/ui_responsiveness.py";
  options.stallScript = NORQ_BENCH_SOURCE_DIR "/window_stalls.py";
  std::string optionError;
  // Status 2 is kept for a command line that could not be read, 0 for help or a run that met its
  // targets, and 1 for a target missed or a problem met.
  if (ParseBenchOptions(argc, argv, options, optionError) != 0) {
    std::fprintf(stderr, "norq-bench: %s (norq-bench --help lists the options)\n", optionError.c_str());
    return 2;
  }
  if (options.help) return 0;

  std::vector<std::string> problems;

  // Only some parts were asked for: they are measured, printed and judged here, and the run ends
  // without the overall table and the "bench:" line. The text is gathered first, so that problems
  // from any part are printed above all the tables.
  if (!bench::RunsAll(options)) {
    std::string text;
    bool met = true;
    if (bench::Runs(options, "held")) {
      const bench::HeldCardFigures held = MeasureHeld(options, problems);
      text += bench::HeldCardTableText(held) + "\n";
      met = met && held.AllMet();
    }
    if (bench::Runs(options, "stays")) {
      const bench::StayFigures stays = MeasureStays(options, problems);
      text += bench::StaysTableText(stays) + "\n";
      met = met && stays.AllMet();
    }
    if (bench::Runs(options, "load")) {
      const bench::LoadFigures load = MeasureLoad(options, problems);
      text += bench::LoadTableText(load) + "\n";
      met = met && bench::LoadRowsMet(load);
    }
    if (bench::Runs(options, "stalls")) {
      const bench::StallFigures stalls = MeasureStallSoak(options, problems);
      text += bench::StallTableText(stalls) + "\n";
      met = met && stalls.AllMet();
    }
    for (const std::string& problem : problems) std::printf("problem: %s\n", problem.c_str());
    std::printf("%s", text.c_str());
    std::fflush(stdout);
    return met && problems.empty() ? 0 : 1;
  }

  Progress("frame latency, " + std::to_string(options.frames) + " frames");
  const LatencyResult ours = MeasureCycleLatency(options.frames);
  // A part that fails does not stop the bench: its error is noted, the rest is still measured, and
  // the figure it lacks fails its check in the table further down.
  if (!ours.error.empty()) problems.push_back("latency: " + ours.error);
  if (!ours.firstBad.empty()) problems.push_back("latency, first bad cycle: " + ours.firstBad);

  Progress("pyserial latency, " + std::to_string(options.pyserialFrames) + " frames");
  const LatencyResult py = MeasurePyserialLatency(options);
  if (!py.error.empty()) problems.push_back("pyserial: " + py.error);
  if (!py.firstBad.empty()) problems.push_back("pyserial, first bad read: " + py.firstBad);

  Progress("norq-read's lines on a pipe, " + std::to_string(options.readFrames) + " frames");
  const LatencyResult read = MeasureReadLatency(options);
  if (!read.error.empty()) problems.push_back("norq-read: " + read.error);
  if (!read.firstBad.empty()) problems.push_back("norq-read, first frame without its line: " + read.firstBad);

  Progress("silent reads");
  std::string silentError;
  const Samples silent = MeasureSilentRead(options.silentReads, &silentError);
  if (!silentError.empty()) problems.push_back("silent read: " + silentError);

  Progress("idle CPU with a silent reader");
  // Stays as it is if the line cannot be opened. Its cycles are then 0, and the check in the table
  // asks for more than 0, so a CPU share of 0 % does not pass as a good result.
  IdleResult idleSilent;
  {
    ReaderLine line;
    const std::string error = OpenReaderLine(line);
    if (error.empty())
      idleSilent = MeasureIdleCpu(app, line.link, options.idleSeconds);
    else
      problems.push_back("idle: " + error);
  }
  Progress("idle CPU with no port open");
  SerialLink noPort;  // never opened: every read fails at once
  const IdleResult idleNoPort = MeasureIdleCpu(app, noPort, options.idleSeconds);

  Progress("frame synchronisation, reader patterns side by side");
  const SyncFigures sync = MeasureFrameSync(options);
  for (const std::string& error : sync.errors) problems.push_back("sync: " + error);
  for (const SyncRow& row : sync.rows)
    if (!row.firstProblem.empty())
      problems.push_back("sync, " + row.pattern + " every " + std::to_string(row.intervalMs) +
                         " ms: " + row.firstProblem);

  const bench::HeldCardFigures held = MeasureHeld(options, problems);
  const bench::StayFigures stays = MeasureStays(options, problems);

  Progress("the window from outside, under Xvfb: pings, keys and \"Ende\" in four reader modes");
  bench::UiProbe ui;
  ui.Run(options.python, options.uiScript, options.demo, options.simulator, options.uiSeconds, options.endeRuns);
  for (const std::string& error : ui.Errors()) problems.push_back("window: " + error);

  const bench::LoadFigures load = MeasureLoad(options, problems);

  SoakResult soak;
  const bool soaked = options.soakMinutes > 0;
  if (soaked) {
    Progress("soak, " + ResultTable::Number(options.soakMinutes, 1) + " min");
    soak = Soak(app, options.soakMinutes);
    if (!soak.error.empty()) problems.push_back("soak: " + soak.error);
    if (!soak.firstOther.empty()) problems.push_back("soak, first cycle without its frame: " + soak.firstOther);
  }

  // Last: its second half keeps every core busy.
  const bench::StallFigures stalls = MeasureStallSoak(options, problems);

  // -1 stands for a figure that was not measured, in the table and in the "bench:" line. It would
  // satisfy a "<=" limit, so each check on such a figure also asks whether there were values, or
  // whether it is at least 0.
  const bool pyMeasured = !py.ms.Empty();
  const double pyMedian = pyMeasured ? py.ms.Median() : -1;
  const double oursMedian = ours.ms.Median();
  const double oursP99 = ours.ms.Percentile(99);
  const double silentMedian = silent.Empty() ? -1 : silent.Median();
  const double readMedian = read.ms.Empty() ? -1 : read.ms.Median();
  const double readP99 = read.ms.Empty() ? -1 : read.ms.Percentile(99);

  ResultTable table;
  table.AddChecked("frame latency, median", ResultTable::Number(oursMedian) + " ms",
                   "<= " + ResultTable::Number(kLatencyMedianMaxMs, 1) + " ms",
                   !ours.ms.Empty() && oursMedian <= kLatencyMedianMaxMs);
  table.AddChecked("frame latency, 99th percentile", ResultTable::Number(oursP99) + " ms",
                   "<= " + ResultTable::Number(kLatencyP99MaxMs, 1) + " ms",
                   !ours.ms.Empty() && oursP99 <= kLatencyP99MaxMs);
  table.AddInfo("frame latency, min / max",
                ResultTable::Number(ours.ms.Min()) + " / " + ResultTable::Number(ours.ms.Max()) + " ms");
  // A run asked for fewer than 200 frames misses this check even if each one was right, since a
  // 99th percentile of so few values says little.
  table.AddChecked("frames timed (\"Daten OK\", right data)",
                   std::to_string(ours.ms.Count()) + " of " + std::to_string(options.frames), "all, >= 200",
                   ours.bad == 0 && ours.ms.Count() >= 200 && ours.ms.Count() == static_cast<size_t>(options.frames));
  table.AddInfo("pyserial read(200) latency, median", ResultTable::Number(pyMedian) + " ms");
  table.AddInfo("pyserial latency, min / max",
                ResultTable::Number(py.ms.Min()) + " / " + ResultTable::Number(py.ms.Max()) + " ms");
  table.AddChecked("pyserial frames timed (6 bytes, right data)",
                   std::to_string(py.ms.Count()) + " of " + std::to_string(options.pyserialFrames), "all",
                   py.error.empty() && py.bad == 0 && py.ms.Count() == static_cast<size_t>(options.pyserialFrames));
  // The median is tested before it divides. With 12 ms for pyserial and 4 ms here the row reads
  // "3.0 x".
  table.AddInfo("median ratio pyserial / ours",
                pyMeasured && oursMedian > 0 ? ResultTable::Number(pyMedian / oursMedian, 1) + " x" : "-");
  table.AddChecked("norq-read, last byte to its line, median", ResultTable::Number(readMedian) + " ms",
                   "<= " + ResultTable::Number(kReadMedianMaxMs, 1) + " ms",
                   !read.ms.Empty() && readMedian <= kReadMedianMaxMs);
  table.AddChecked("norq-read, last byte to its line, 99th pct", ResultTable::Number(readP99) + " ms",
                   "<= " + ResultTable::Number(kReadP99MaxMs, 1) + " ms", !read.ms.Empty() && readP99 <= kReadP99MaxMs);
  table.AddInfo("norq-read, min / max",
                ResultTable::Number(read.ms.Min()) + " / " + ResultTable::Number(read.ms.Max()) + " ms");
  table.AddChecked("norq-read frames timed (a line, right data)",
                   std::to_string(read.ms.Count()) + " of " + std::to_string(options.readFrames), "all",
                   read.error.empty() && read.bad == 0 && read.ms.Count() == static_cast<size_t>(options.readFrames));
  // The check uses kSilentReadMs, while the target column has 810 written out, so a new read
  // timeout in the link has to be carried over to this text as well.
  table.AddChecked("silent read, median of " + std::to_string(silent.Count()),
                   ResultTable::Number(silentMedian) + " ms",
                   "810 +- " + ResultTable::Number(kSilentReadToleranceMs, 0) + " ms",
                   !silent.Empty() && std::fabs(silentMedian - kSilentReadMs) <= kSilentReadToleranceMs);
  table.AddInfo("silent read, min / max",
                ResultTable::Number(silent.Min()) + " / " + ResultTable::Number(silent.Max()) + " ms");
  const std::pair<const char*, const IdleResult*> idleRuns[] = {{"silent reader", &idleSilent},
                                                                {"no port open", &idleNoPort}};
  for (const auto& [what, idle] : idleRuns) {
    table.AddChecked(std::string("idle CPU, ") + what, ResultTable::Number(idle->cpuPct) + " %",
                     "<= " + ResultTable::Number(kIdleCpuMaxPct, 1) + " %",
                     idle->cycles > 0 && idle->cpuPct <= kIdleCpuMaxPct);
    // A CPU share means little if the cycles did something else, so each run also has to end all
    // its cycles with "kein Transponder im Feld", with no port open as well.
    table.AddChecked("  cycles in " + ResultTable::Number(idle->wallSeconds, 1) + " s, not \"kein Transponder\"",
                     std::to_string(idle->cycles) + ", " + std::to_string(idle->otherResults), "-, 0",
                     idle->otherResults == 0);
  }
  if (soaked) {
    table.AddInfo("soak, wall time / cycles",
                  ResultTable::Number(soak.wallSeconds / 60.0) + " min / " + std::to_string(soak.cycles));
    // Equal counts are not enough: a cycle that ended without its frame also shows in
    // otherResults, and 0 sent and 0 shown would be equal too.
    table.AddChecked(
        "soak, frames sent / shown (\"Daten OK\")",
        std::to_string(soak.framesSent) + " / " + std::to_string(soak.framesShown), "equal",
        soak.error.empty() && soak.framesSent > 0 && soak.framesShown == soak.framesSent && soak.otherResults == 0);
    table.AddInfo("soak, frames per second",
                  ResultTable::Number(soak.wallSeconds > 0 ? soak.framesShown / soak.wallSeconds : 0));
    table.AddInfo("soak, latency median / 99th percentile", ResultTable::Number(soak.latencyMs.Median()) + " / " +
                                                                ResultTable::Number(soak.latencyMs.Percentile(99)) +
                                                                " ms");
    table.AddInfo("soak, resident memory at start", Kb(soak.rssStartKb));
    // The start has to be a real reading, not -1. From 40000 kB, an end of 40256 kB still passes
    // and 40260 kB does not; an end below the start passes.
    table.AddChecked("soak, resident memory at end", Kb(soak.rssEndKb),
                     "<= start + " + std::to_string(kSoakRssGrowthMaxKb) + " kB",
                     soak.rssStartKb > 0 && soak.rssEndKb - soak.rssStartKb <= kSoakRssGrowthMaxKb);
    table.AddInfo("soak, resident memory peak", Kb(soak.rssPeakKb));
    std::string byMinute;
    for (int64_t kb : soak.rssByMinuteKb)
      if (kb >= 0) byMinute += (byMinute.empty() ? "" : " ") + std::to_string(kb);
    if (!byMinute.empty()) table.AddInfo("soak, resident memory each minute (kB)", byMinute);
  }

  // Milder than the sync table: 1 frame lost of 100 leaves 99 % and passes here, but its row says
  // MISSED and the bench still fails. A simulator run with an error fails this check whatever the
  // share.
  table.AddChecked("sync, frames shown right (300, 1000 ms)",
                   ResultTable::Number(sync.ShownPct()) + " % (" + std::to_string(sync.rightCounted) + " of " +
                       std::to_string(sync.sentCounted) + ")",
                   ">= " + ResultTable::Number(kSyncShownMinPct, 0) + " %",
                   sync.errors.empty() && sync.ShownPct() >= kSyncShownMinPct);
  table.AddChecked("sync, cycles that showed other data", std::to_string(sync.wrong), "0",
                   sync.errors.empty() && sync.wrong == 0);
  const double uiPing = ui.WorstPingP99();
  const double uiKey = ui.WorstKeyP99();
  const double ende = ui.WorstEnde();
  // The worst values are judged only if all four reader modes gave figures and nothing went wrong;
  // otherwise the worst of the modes that did run could pass for the worst of all.
  const bool uiMeasured = ui.Modes().size() == 4 && ui.Errors().empty();
  table.AddChecked("window ping, 99th percentile, worst mode", ResultTable::Number(uiPing) + " ms",
                   "<= " + ResultTable::Number(kUiPingP99MaxMs, 0) + " ms",
                   uiMeasured && uiPing >= 0 && uiPing <= kUiPingP99MaxMs);
  table.AddChecked("key to screen, 99th percentile, worst mode", ResultTable::Number(uiKey) + " ms",
                   "<= " + ResultTable::Number(kUiKeyP99MaxMs, 0) + " ms",
                   uiMeasured && uiKey >= 0 && uiKey <= kUiKeyP99MaxMs);
  table.AddChecked("\"Ende\" to the process's end, worst run", ResultTable::Number(ende) + " ms",
                   "<= " + ResultTable::Number(kEndeMaxMs, 0) + " ms", uiMeasured && ende >= 0 && ende <= kEndeMaxMs);
  const bench::LoadRow* fastRead = ReadBehindFastReader(load);
  const double fastReadCpu = fastRead != nullptr ? fastRead->cpuPct : -1;
  // The figure shown is the row of the 45 ms reader alone, but the verdict is that of all the load
  // rows, so it can read as missed beside a good figure.
  table.AddChecked("norq-read CPU behind a 45 ms reader", ResultTable::Number(fastReadCpu, 3) + " %",
                   "<= " + ResultTable::Number(bench::kReadCpuPerReaderMaxPct, 1) + " %", bench::LoadRowsMet(load));
  const int staysMet = static_cast<int>(
      std::count_if(stays.rows.begin(), stays.rows.end(), [](const bench::StayRow& row) { return row.Met(); }));
  table.AddChecked("card stays, rows that meet their targets",
                   std::to_string(staysMet) + " of " + std::to_string(stays.rows.size()), "all", stays.AllMet());
  const int stallWrong = StallWrong(stalls);
  table.AddChecked("stall soak, wrong cards", std::to_string(stallWrong), "0", stalls.AllMet());
  const std::string syncTable = SyncTableText(sync);
  // The sync rows' verdicts exist only as text, so they are found again by the word SyncTableText
  // writes. The two have to be changed together.
  const bool syncRowsMet = syncTable.find("MISSED") == std::string::npos;

  const bool heldRowsMet = held.AllMet();
  const bool stayRowsMet = stays.AllMet();

  for (const std::string& problem : problems) std::printf("problem: %s\n", problem.c_str());
  std::printf("%s\n%s\n%s\n%s\n%s\n%s\n%s", syncTable.c_str(), bench::HeldCardTableText(held).c_str(),
              bench::StaysTableText(stays).c_str(), UiTableText(ui).c_str(), bench::LoadTableText(load).c_str(),
              bench::StallTableText(stalls).c_str(), table.Text().c_str());
  // One line of name=value pairs that a script can pick out of the output by its "bench:" prefix.
  // The arguments have to follow the order of the names, and their types the format: the number of
  // rows is a size_t, hence %zu.
  std::printf(
      "bench: latency_median_ms=%.2f latency_p99_ms=%.2f pyserial_median_ms=%.2f read_median_ms=%.2f "
      "read_p99_ms=%.2f silent_read_ms=%.2f idle_cpu_pct=%.2f noport_cpu_pct=%.2f sync_shown_pct=%.2f sync_wrong=%d "
      "ui_ping_p99_ms=%.2f ui_key_p99_ms=%.2f ende_ms=%.2f read_cpu_45ms_pct=%.3f stays_met=%d/%zu stall_wrong=%d\n",
      oursMedian, oursP99, pyMedian, readMedian, readP99, silentMedian, idleSilent.cpuPct, idleNoPort.cpuPct,
      sync.ShownPct(), sync.wrong, uiPing, uiKey, ende, fastReadCpu, staysMet, stays.rows.size(), stallWrong);
  std::fflush(stdout);
  // The sync and held rows are not fully covered by the table's checks, so they are asked for
  // separately. Any problem on its own is enough for status 1.
  return table.AllMet() && syncRowsMet && heldRowsMet && stayRowsMet && problems.empty() ? 0 : 1;
}
