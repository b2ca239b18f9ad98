/*
 * Records the calls a poll cycle makes through its Io as a list of steps, then replays that list
 * against an independent model of the line. The wrapped callbacks append steps stamped with the
 * latest clock reading. The checker walks them in order, holds a read's bytes until the next clock
 * step tells when the read ended, and then cuts them into bursts. Burst, quiet and repeat state
 * outlives one trace, so one checker must be given the traces of one line in the order they
 * happened. Times are 32-bit milliseconds compared by wrapping differences.
 */
#include "linekit/cycle_rules.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "transponder/frame.h"
#include "transponder/serial_link.h"

namespace linekit {

using transponder::PollCycle;
using transponder::SerialLink;
using Kind = CycleTrace::Kind;

namespace {
constexpr auto kFrameBytes = static_cast<size_t>(transponder::kFrameLength);

// The figures the cycle promises, written out: the model judges the code, so
// it must not move with the code's constants.
namespace promised {
constexpr uint32_t kWindowMs = 100;          // no read starts later
constexpr uint32_t kGapMs = 35;              // the quiet between two bursts
constexpr int kInterByteGapMs = 4;           // a read ends once the line is quiet this long
constexpr int kReadTimeoutMs = 810;          // and at the latest this long after it began
constexpr int kMaxRead = 200;                // what a read asks for
constexpr uint32_t kLongestRepeatMs = 1200;  // the slowest repeating reader waited for
constexpr uint32_t kRepeatSlackMs = 150;     // beyond its next frame's due time
}  // namespace promised
}  // namespace

std::vector<uint8_t> CycleTrace::Judged() const {
  std::vector<uint8_t> bytes;
  for (const Step& s : steps) {
    if (s.kind == Kind::Status) break;
    bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
  }
  return bytes;
}

std::vector<uint8_t> CycleTrace::All() const {
  std::vector<uint8_t> bytes;
  for (const Step& s : steps) bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
  return bytes;
}

std::string CycleTrace::Status() const {
  std::string status;
  for (const Step& s : steps)
    if (s.kind == Kind::Status) status = s.text;
  return status;
}

int CycleTrace::Count(Kind kind) const {
  return static_cast<int>(std::count_if(steps.begin(), steps.end(), [&](const Step& s) { return s.kind == kind; }));
}

// A trace without a Run step is taken as all cycle, so its reads count from the first step on.
std::vector<int> CycleTrace::ReadResults() const {
  std::vector<int> results;
  bool inCycle = std::none_of(steps.begin(), steps.end(), [](const Step& s) { return s.kind == Kind::Run; });
  for (const Step& s : steps) {
    if (s.kind == Kind::Run) inCycle = true;
    if (inCycle && (s.kind == Kind::Read || s.kind == Kind::ReadFor)) results.push_back(s.result);
  }
  return results;
}

// Clearing ticked_ makes the next clock look the new origin. Steps noted before that look still
// carry the times of the previous trace, which is harmless to Check because it takes atMs from
// Tick steps alone.
void CycleTracer::Reset() {
  trace_ = CycleTrace{};
  ticked_ = false;
}

// Fills in both time fields itself, so callers pass 0 for elapsedMs.
void CycleTracer::Add(CycleTrace::Step step) {
  step.elapsedMs = lastTick_ - firstTick_;
  step.atMs = lastTick_;
  trace_.steps.push_back(std::move(step));
}

void CycleTracer::NoteNestedRun(bool ran) { Add({Kind::NestedRun, 0, 0, 0, ran ? 1 : 0, {}, {}}); }
void CycleTracer::NoteRun() { Add({Kind::Run, 0, 0, 0, 0, {}, {}}); }
void CycleTracer::NoteListen(uint32_t maxMs) { Add({Kind::Listen, 0, maxMs, 0, 0, {}, {}}); }

// The callbacks capture this, so the tracer must outlive the Io it returns.
PollCycle::Io CycleTracer::Wrap(PollCycle::Io inner) {
  PollCycle::Io io;
  io.tickCount = [this, f = inner.tickCount] {
    const uint32_t now = f();
    if (!ticked_) {
      ticked_ = true;
      firstTick_ = now;
    }
    // Set before Add, so that a Tick step carries its own reading and not the one before.
    lastTick_ = now;
    Add({Kind::Tick, 0, 0, 0, 0, {}, {}});
    return now;
  };
  io.processMessages = [this, f = inner.processMessages] {
    // Recorded before the call, so whatever is noted while messages are processed, such as a
    // nested run, stands behind its Pump in the trace.
    Add({Kind::Pump, 0, 0, 0, 0, {}, {}});
    if (f) f();
  };
  io.waitForMessages = [this, f = inner.waitForMessages](uint32_t maxMs) {
    Add({Kind::Wait, 0, maxMs, 0, 0, {}, {}});
    if (f) f(maxMs);
  };
  io.read = [this, f = inner.read](uint8_t* buffer, int maxBytes) {
    // The call comes first because count and bytes exist only afterwards. The step is therefore
    // stamped with the last clock look, not with the read's end; Check waits for the next Tick to
    // learn that.
    const int n = f(buffer, maxBytes);
    Add({Kind::Read, 0, 0, maxBytes, n, n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>{}, {}});
    return n;
  };
  io.readFor = [this, f = inner.readFor](uint8_t* buffer, int maxBytes, uint32_t maxMs) {
    const int n = f(buffer, maxBytes, maxMs);
    Add({Kind::ReadFor,
         0,
         maxMs,
         maxBytes,
         n,
         n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>{},
         {}});
    return n;
  };
  io.setStatus = [this, f = inner.setStatus](const std::string& text) {
    Add({Kind::Status, 0, 0, 0, 0, {}, text});
    if (f) f(text);
  };
  io.setDataAndRepaint = [this, f = inner.setDataAndRepaint](const std::string& text) {
    Add({Kind::Data, 0, 0, 0, 0, {}, text});
    if (f) f(text);
  };
  // Passed through unwrapped, so asking whether to stop leaves no step.
  io.stopped = std::move(inner.stopped);
  return io;
}

// Length is tested before content: five or seven bytes count as no transponder, just as none do,
// and only a burst of exactly six can be called damaged.
ExpectedOutcome OutcomeFor(const std::vector<uint8_t>& judged) {
  if (judged.size() != kFrameBytes) return {transponder::kStatusNoTransponder, {}};
  if (!IsOneValidFrame(judged)) return {transponder::kStatusDamaged, {}};
  return {transponder::kStatusDataOk, HexText(judged)};
}

namespace {
// Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
uint32_t Since(uint32_t thenMs, uint32_t nowMs) { return static_cast<uint32_t>(nowMs - thenMs); }
}  // namespace

// Makes the burst the one to show, replacing an earlier one not yet shown. Six bytes count as a
// frame for the repeat time even if their check byte is wrong; other lengths leave it alone.
// Frames judged at 1000 and 1300 give a repeat of 300 ms, and the first frame gives 0, meaning
// unknown.
void CycleRules::Judge(uint32_t nowMs) {
  newest_ = burst_;
  hasNewest_ = true;
  if (burst_.size() != kFrameBytes) return;
  repeatMs_ = hasFrame_ ? Since(lastFrameMs_, nowMs) : 0;
  lastFrameMs_ = nowMs;
  hasFrame_ = true;
}

// Folds one finished read into the line's state. nowMs is the first clock look after the read and
// stands for its end; watched says that the bytes cannot have been queued before the read began.
void CycleRules::Take(const std::vector<uint8_t>& bytes, int result, uint32_t startMs, uint32_t deadlineMs,
                      uint32_t nowMs, bool watched) {
  const uint32_t gap = promised::kGapMs;
  if (result < 0) {
    // Gone: what had come is judged with what it has.
    if (line_ == Line::Burst) Judge(nowMs);
    // A dropped tail ends here too, without a second judgement, since its burst was judged when
    // the sixth byte came.
    line_ = Line::Quiet;
    return;
  }
  // Kept before it is overwritten: bytes found queued may date back to the end of the previous
  // read.
  const uint32_t lastLook = lastReadEndMs_;
  const bool looked = hasRead_;
  lastReadEndMs_ = nowMs;
  hasRead_ = true;
  if (bytes.empty()) {
    // Only a read that finds the line quiet ends what is under way.
    if (line_ != Line::Quiet && Since(lastByteMs_, nowMs) >= gap) {
      // A dropped tail just goes quiet. With the last byte 34 ms ago the burst would still be
      // under way.
      if (line_ == Line::Burst) Judge(nowMs);
      line_ = Line::Quiet;
    }
    return;
  }
  // When the bytes came, as far as the read tells: the last about the
  // link's quiet before it returned, the first a character time a byte
  // earlier, and in any case before the read's end; bytes it found queued,
  // as early as the read before it returned.
  const auto n = static_cast<uint32_t>(bytes.size());
  // Time from first to last byte at about 1.146 ms a character, rounded down: 5 ms for six bytes,
  // 0 for one.
  const uint32_t spread = (n - 1) * 1146 / 1000;
  // A return before the deadline means the line's quiet ended the read, so the last byte is 4 ms
  // old. At the deadline a byte may have come just before. Six bytes returned at 1010 with a
  // deadline of 1810 give last 1006 and first 1001.
  const uint32_t last = static_cast<int32_t>(nowMs - deadlineMs) < 0
                            ? nowMs - static_cast<uint32_t>(promised::kInterByteGapMs)
                            : nowMs - 1;
  uint32_t first = last - spread;
  // A late wake-up must not make the bytes look late: with a deadline of 1035 and a return at
  // 1050, a single byte is moved from 1049 to 1034.
  if (static_cast<int32_t>(first - deadlineMs) >= 0) first = deadlineMs - 1;
  const bool waited =
      watched || Since(startMs, nowMs) > static_cast<uint32_t>(promised::kInterByteGapMs) + spread + 2;
  // A read that took no longer than the bytes themselves need, 11 ms for six, may have found them
  // waiting. They are then dated back to the previous read's end, which can join them to the burst
  // before.
  if (!waited && looked && static_cast<int32_t>(lastLook - first) < 0) first = lastLook;
  if (line_ != Line::Quiet && static_cast<int32_t>(first - (lastByteMs_ + gap)) >= 0) {
    // Judged before the new bytes are added, as Judge copies burst_, which is cleared below. With
    // the last byte at 1000, a first byte at 1035 starts a new burst and one at 1034 continues the
    // old.
    if (line_ == Line::Burst) Judge(nowMs);
    line_ = Line::Quiet;
  }
  if (line_ == Line::Quiet) {
    burst_.clear();
    line_ = Line::Burst;
    lastByteMs_ = last;
  } else if (static_cast<int32_t>(last - lastByteMs_) > 0) {
    // Moves forward only; an earlier estimate would make the quiet look longer than it was.
    lastByteMs_ = last;
  }
  // Left only after lastByteMs_ was updated, so that dropped bytes still hold off the quiet.
  if (line_ == Line::Dropping) return;
  burst_.insert(burst_.end(), bytes.begin(), bytes.end());
  // The whole read is kept, so four bytes followed by five are judged as a burst of nine, not as a
  // frame and a rest.
  if (burst_.size() >= kFrameBytes) {
    Judge(nowMs);
    line_ = Line::Dropping;
  }
}

// Ten milliseconds after the last byte 25 are left. 0 does not turn the line quiet, which takes a
// read; callers raise it to a wait of 1 ms.
uint32_t CycleRules::QuietLeft(uint32_t nowMs) const {
  if (line_ == Line::Quiet) return 0;
  const uint32_t gap = promised::kGapMs;
  const uint32_t quiet = Since(lastByteMs_, nowMs);
  return quiet >= gap ? 0 : gap - quiet;
}

// The locals describe one trace and the members the line across traces. A broken rule does not
// stop the walk, so later steps are still checked and the line state stays in step.
std::vector<std::string> CycleRules::Check(const CycleTrace& trace) {
  std::vector<std::string> broken;
  auto rule = [&](bool holds, const std::string& what) {
    // The same text is reported once per trace, however often it is broken.
    if (!holds && std::find(broken.begin(), broken.end(), what) == broken.end()) broken.push_back(what);
  };
  const uint32_t window = promised::kWindowMs;

  bool inCycle = false;
  bool started = false;  // the cycle's first look at the clock is its start
  uint32_t start = 0;
  uint32_t waitMs = 0;  // how long it waits for a frame
  bool pumped = false;
  bool waitOwed = false;
  bool fullReadDone = false;
  bool lastFailed = false;  // the last read of the cycle failed at once
  bool statusSet = false;
  int reads = 0;
  std::vector<std::string> data;
  bool readPending = false;  // its bytes are the line's at the next look at the clock
  std::vector<uint8_t> readBytes;
  int readResult = 0;
  uint32_t readDeadline = 0;
  uint32_t readStart = 0;
  bool readWatched = false;
  uint32_t listenMs = 0;  // the listen under way was asked to wait this long
  uint32_t now = 0;

  // A burst under way holds back even an older judged one, while a dropped tail does not, since
  // its burst is already judged.
  const auto showable = [&] { return hasNewest_ && line_ != Line::Burst; };
  // Whether the cycle may stop waiting now.
  const auto mayEnd = [&] {
    if (showable()) return true;
    if (lastFailed && Since(start, now) >= window) return true;
    // A burst under way stretches the wait past waitMs until it is judged.
    return line_ != Line::Burst && Since(start, now) >= waitMs;
  };

  for (const CycleTrace::Step& s : trace.steps) {
    switch (s.kind) {
      case Kind::Listen:
        rule(!inCycle, "a listen inside a cycle");
        listenMs = s.maxMs;
        break;
      case Kind::Run:
        inCycle = true;
        break;
      case Kind::Tick:
        now = s.atMs;
        if (readPending) {
          // Must run before the rules of the following steps, which ask for the line as the cycle
          // knew it after this read.
          Take(readBytes, readResult, readStart, readDeadline, now, readWatched);
          readPending = false;
          // The cycle knows how late it is only once the read has returned.
          waitOwed = inCycle && lastFailed && Since(start, now) < window;
        }
        if (inCycle && !started) {
          started = true;
          start = now;
          waitMs = promised::kReadTimeoutMs;
          if (hasFrame_ && repeatMs_ > 0 && repeatMs_ <= promised::kLongestRepeatMs) {
            // Signed, as an overdue frame gives a negative time. With the last frame at 1000, a
            // repeat of 1000 and a start at 1250, 1000 + 1000 + 150 - 1250 = 900 ms replaces the
            // 810; a repeat of 300 leaves the 810.
            const auto dueIn = static_cast<int32_t>(lastFrameMs_ + repeatMs_ + promised::kRepeatSlackMs - start);
            if (dueIn > static_cast<int32_t>(waitMs)) waitMs = static_cast<uint32_t>(dueIn);
          }
        }
        break;
      case Kind::Pump:
        rule(inCycle, "message processing in a listen");
        // The cycle decides to read on before its round of messages.
        rule(!showable(), "read on with a judged burst to show");
        rule(!mayEnd(), "read on with nothing left to wait for");
        rule(!waitOwed, "spun through message processing after a failed read instead of waiting");
        rule(!pumped, "two rounds of message processing with no read between");
        pumped = true;
        break;
      case Kind::NestedRun:
        rule(s.result == 0, "a tick during message processing ran a nested cycle");
        break;
      case Kind::Wait:
        if (inCycle) {
          rule(waitOwed, "waited without a failed read");
          const uint32_t spent = Since(start, now);
          // The first test keeps the subtraction from wrapping. After 30 ms the wait must be
          // exactly 70.
          rule(spent < window && s.maxMs == window - spent, "a wait after a failed read lasts the rest of the window");
          waitOwed = false;
        }
        break;
      case Kind::Read:
      case Kind::ReadFor: {
        rule(!readPending, "a read whose bytes the cutter never took");
        rule(s.maxBytes == promised::kMaxRead, "a read asks for 200 bytes");
        rule(s.result <= s.maxBytes, "a read brought more than it asked for");
        const bool full = s.kind == Kind::Read;
        if (!inCycle) {
          rule(!full, "a full read in a listen");
          uint32_t wanted = listenMs > 0 ? listenMs : 1;
          // A listen of 200 ms that begins 10 ms after a burst's last byte may wait only 25.
          if (line_ != Line::Quiet) wanted = std::min(wanted, std::max<uint32_t>(1, QuietLeft(now)));
          rule(s.maxMs == wanted, "a listen waits what it was given, or what is left of the quiet");
        } else {
          rule(pumped, "one round of message processing before each read");
          pumped = false;
          rule(!statusSet, "a read after the status");
          rule(started, "a read before the cycle looked at the clock");
          const uint32_t spent = Since(start, now);
          const uint32_t waitLeft = spent < waitMs ? waitMs - spent : 0;
          const uint32_t quietLeft = QuietLeft(now);
          if (line_ == Line::Quiet && !fullReadDone && spent < window) {
            rule(full, "the first wait for a frame on a quiet line is a full read");
          } else if (line_ != Line::Quiet) {
            // With 25 ms of quiet and 10 of the wait left, a burst gets 25, because it must be
            // finished, but a dropped tail gets 10, because it must not prolong the cycle.
            const uint32_t wanted = line_ == Line::Burst ? quietLeft : std::min(quietLeft, waitLeft);
            rule(!full && s.maxMs == std::max<uint32_t>(1, wanted),
                 "a read while a burst is under way, or dropped, waits what is left of the quiet");
          } else {
            rule(!full && s.maxMs == std::max<uint32_t>(1, waitLeft),
                 "a read after the full one waits the rest of the wait");
          }
          ++reads;
          // A failed full read does not count as the first wait.
          if (full && s.result >= 0) fullReadDone = true;
          lastFailed = s.result < 0;
        }
        readPending = true;
        // The bytes are put aside with the read's start and deadline, as Take needs all of them
        // together with the end time.
        readBytes = s.result > 0 ? s.bytes : std::vector<uint8_t>{};
        readResult = s.result;
        readStart = now;
        readDeadline = now + (full ? static_cast<uint32_t>(promised::kReadTimeoutMs) : s.maxMs);
        readWatched = !inCycle && listenMs == 0;
        break;
      }
      case Kind::Data:
        rule(inCycle && !statusSet, "data set outside a cycle or after the status");
        data.push_back(s.text);
        break;
      case Kind::Status: {
        rule(inCycle, "a status outside a cycle");
        rule(!statusSet, "one status per cycle");
        statusSet = true;
        rule(!readPending, "judged before the cutter took the last read");
        rule(!waitOwed, "judged instead of waiting out the window after a failed read");
        rule(mayEnd(), "stopped waiting for a frame too early");
        const std::vector<uint8_t> shown = hasNewest_ ? newest_ : std::vector<uint8_t>{};
        // A burst is shown by one cycle only; the next needs a newly judged one. With none, the
        // empty burst leads to the no-transponder status.
        hasNewest_ = false;
        const ExpectedOutcome expected = OutcomeFor(shown);
        rule(s.text == expected.status, "the status for a burst of " + std::to_string(shown.size()) + " bytes is \"" +
                                            expected.status + "\", not \"" + s.text + "\"");
        if (expected.data.empty())
          rule(data.empty(), "data set without one valid frame");
        else
          rule(data == std::vector<std::string>{expected.data}, "the data of a valid frame, once: " + expected.data);
        break;
      }
    }
  }
  // A trace of listens alone owes no status.
  if (inCycle) rule(statusSet, "one status per cycle");
  return broken;
}

}  // namespace linekit
