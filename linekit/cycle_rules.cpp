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

void CycleTracer::AddRead(Kind kind, uint32_t maxMs, int maxBytes, int result, const uint8_t* buffer) {
  CycleTrace::Step step{kind, 0, maxMs, maxBytes, result, {}, {}};
  if (result > 0) step.bytes.assign(buffer, buffer + result);
  step.times = line_.Timeline().LastRead();
  Add(std::move(step));
}

void CycleTracer::NoteNestedRun(bool ran) { Add({Kind::NestedRun, 0, 0, 0, ran ? 1 : 0, {}, {}}); }
void CycleTracer::NoteRun() { Add({Kind::Run, 0, 0, 0, 0, {}, {}}); }
void CycleTracer::NoteListen(uint32_t maxMs) { Add({Kind::Listen, 0, maxMs, 0, 0, {}, {}}); }

uint32_t CycleTracer::TickCount() {
  const uint32_t now = line_.TickCount();
  if (!ticked_) {
    ticked_ = true;
    firstTick_ = now;
  }
  lastTick_ = now;
  Add({Kind::Tick, 0, 0, 0, 0, {}, {}});
  return now;
}

void CycleTracer::ProcessPending() {
  Add({Kind::Pump, 0, 0, 0, 0, {}, {}});
  pump_.ProcessPending();
}

void CycleTracer::WaitFor(uint32_t maxMs) {
  Add({Kind::Wait, 0, maxMs, 0, 0, {}, {}});
  pump_.WaitFor(maxMs);
}

int CycleTracer::Read(uint8_t* buffer, int maxBytes) {
  const int n = line_.Read(buffer, maxBytes);
  AddRead(Kind::Read, 0, maxBytes, n, buffer);
  return n;
}

int CycleTracer::ReadFor(uint8_t* buffer, int maxBytes, uint32_t maxMs) {
  const int n = line_.ReadFor(buffer, maxBytes, maxMs);
  AddRead(Kind::ReadFor, maxMs, maxBytes, n, buffer);
  return n;
}

void CycleTracer::SetStatus(const std::string& text) {
  Add({Kind::Status, 0, 0, 0, 0, {}, text});
  output_.SetStatus(text);
}

void CycleTracer::SetDataAndRepaint(const std::string& text) {
  Add({Kind::Data, 0, 0, 0, 0, {}, text});
  output_.SetDataAndRepaint(text);
}

// Length is tested before content: five or seven bytes count as no transponder, just as none do,
// and only a burst of exactly six can be called damaged.
ExpectedOutcome OutcomeFor(const std::vector<uint8_t>& judged) {
  if (judged.size() != kFrameBytes) return {transponder::kStatusNoTransponder, {}};
  if (!IsOneValidFrame(judged)) return {transponder::kStatusDamaged, {}};
  return {transponder::kStatusDataOk, HexText(judged)};
}

namespace {
uint32_t Since(uint32_t thenMs, uint32_t nowMs) { return static_cast<uint32_t>(nowMs - thenMs); }
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kGapNs = promised::kGapMs * kNsPerMs;
int Rank(const std::vector<uint8_t>& burst) {
  if (burst.size() != kFrameBytes) return 0;
  return IsOneValidFrame(burst) ? 2 : 1;
}
}  // namespace

void CycleRules::Judge(uint32_t nowMs) {
  const int rank = Rank(burst_);
  if (rank >= newestRank_) {
    newest_ = burst_;
    newestAt_ = burstAt_;
    newestRank_ = rank;
    hasNewest_ = true;
  }
  if (burst_.size() != kFrameBytes) return;
  repeatMs_ = hasFrame_ ? Since(lastFrameMs_, nowMs) : 0;
  lastFrameMs_ = nowMs;
  hasFrame_ = true;
}

void CycleRules::EndBurst(uint32_t nowMs) {
  if (line_ == Line::Burst) Judge(nowMs);
  line_ = Line::Quiet;
}

void CycleRules::Take(const CycleTrace::Step& read, uint32_t nowMs) {
  const transponder::ReadTimes& t = read.times;
  if (read.result < 0) {
    // Gone: what had come is judged with what it has, and the line that
    // comes back is a new one.
    if (line_ == Line::Burst) Judge(nowMs);
    line_ = Line::Dropping;
    watching_ = false;
    return;
  }
  if (!watching_ || t.watchedFromNs != watchedFromNs_) {
    // Opened: anything may have come just before.
    if (line_ == Line::Burst) Judge(nowMs);
    watching_ = true;
    watchedFromNs_ = t.watchedFromNs;
    line_ = Line::Dropping;
    // Bytes before a failure still count: a line that did not go away
    // between has not been seen quiet since them.
    if (t.watchedFromNs > lastByNs_) lastByNs_ = t.watchedFromNs;
  }
  if (!read.bytes.empty()) {
    // The bytes came after firstAfter: if that is a gap past the last byte's
    // latest time, a quiet lay between them.
    if (line_ != Line::Quiet && t.firstAfterNs - lastByNs_ >= kGapNs) EndBurst(nowMs);
    if (line_ == Line::Quiet) {
      burst_.clear();
      burstAt_ = streamAt_;
      line_ = Line::Burst;
    }
    if (t.lastByNs > lastByNs_) lastByNs_ = t.lastByNs;
    streamAt_ += read.bytes.size();
    if (line_ == Line::Burst) {
      burst_.insert(burst_.end(), read.bytes.begin(), read.bytes.end());
      if (burst_.size() >= kFrameBytes) {
        Judge(nowMs);
        line_ = Line::Dropping;
      }
    }
  }
  // The line found empty a gap past the last byte.
  if (line_ != Line::Quiet && t.nextAfterNs - lastByNs_ >= kGapNs) EndBurst(nowMs);
}

uint32_t CycleRules::QuietLeft(uint32_t nowMs) const {
  if (line_ == Line::Quiet) return 0;
  if (!watching_) return promised::kGapMs;
  if (lastByNs_ < 0) return 0;
  // From the last byte on, which lies in the past: the time since it in
  // whole milliseconds of the tick count, whose wrap it does not see.
  const int64_t dueNs = lastByNs_ + kGapNs;
  const int64_t lastMs = lastByNs_ / kNsPerMs;
  const int64_t dueAfterMs = (dueNs + kNsPerMs - 1) / kNsPerMs - lastMs;
  const uint32_t since = Since(static_cast<uint32_t>(lastMs), nowMs);
  return since < dueAfterMs ? static_cast<uint32_t>(dueAfterMs - since) : 0;
}

std::vector<std::string> CycleRules::Check(const CycleTrace& trace) {
  std::vector<std::string> broken;
  auto rule = [&](bool holds, const std::string& what) {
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
  CycleTrace::Step pendingRead{};
  uint32_t listenMs = 0;  // the listen under way was asked to wait this long
  uint32_t now = 0;

  const auto showable = [&] { return hasNewest_ && line_ != Line::Burst; };
  // Whether the cycle may stop waiting now.
  const auto mayEnd = [&] {
    if (showable()) return true;
    if (lastFailed && Since(start, now) >= window) return true;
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
          Take(pendingRead, now);
          readPending = false;
          // The cycle knows how late it is only once the read has returned.
          waitOwed = inCycle && lastFailed && Since(start, now) < window;
        }
        if (inCycle && !started) {
          started = true;
          start = now;
          waitMs = promised::kReadTimeoutMs;
          if (hasFrame_) {
            // Until the next frame would be due: a period seen, a quarter more
            // for a wandering clock; or the longest, after a card's first frame.
            const uint32_t longest = promised::kLongestRepeatMs * 11 / 10;
            const uint32_t expected = repeatMs_ > 0 && repeatMs_ <= longest ? repeatMs_ * 5 / 4 : longest;
            // The frame lies in the past, however the clock has wrapped since.
            const uint64_t age = Since(lastFrameMs_, start);
            const uint64_t due = expected + promised::kRepeatSlackMs;
            if (age < due && due - age > waitMs) waitMs = static_cast<uint32_t>(due - age);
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
            const uint32_t wanted = line_ == Line::Burst ? quietLeft : std::min(quietLeft, waitLeft);
            rule(!full && s.maxMs == std::max<uint32_t>(1, wanted),
                 "a read while a burst is under way, or dropped, waits what is left of the quiet");
          } else {
            rule(!full && s.maxMs == std::max<uint32_t>(1, waitLeft),
                 "a read after the full one waits the rest of the wait");
          }
          ++reads;
          if (full && s.result >= 0) fullReadDone = true;
          lastFailed = s.result < 0;
        }
        readPending = true;
        pendingRead = s;
        if (s.result <= 0) pendingRead.bytes.clear();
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
        if (truth_ != nullptr && shown.size() == kFrameBytes) {
          // Whatever the reads said: the line itself must have had a quiet there.
          rule(truth_->Slice(newestAt_, newestAt_ + kFrameBytes) == shown,
               "the judged bytes are not the line's at their place");
          const double quiet = truth_->QuietBeforeMs(newestAt_);
          if (quiet < promised::kGapMs - writerSlackMs_)
            rule(false, "a frame judged that began only " + std::to_string(static_cast<int>(quiet)) +
                            " ms after the byte before it: other bytes than one frame's");
        }
        hasNewest_ = false;
        newestRank_ = -1;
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
  if (inCycle) rule(statusSet, "one status per cycle");
  return broken;
}

}  // namespace linekit
