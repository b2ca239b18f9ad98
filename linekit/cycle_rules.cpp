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

std::vector<int> CycleTrace::ReadResults() const {
  std::vector<int> results;
  for (const Step& s : steps)
    if (s.kind == Kind::Read || s.kind == Kind::ReadFor) results.push_back(s.result);
  return results;
}

void CycleTracer::Reset() {
  trace_ = CycleTrace{};
  ticked_ = false;
}

void CycleTracer::Add(CycleTrace::Step step) {
  step.elapsedMs = lastTick_ - firstTick_;
  trace_.steps.push_back(std::move(step));
}

void CycleTracer::NoteNestedRun(bool ran) { Add({Kind::NestedRun, 0, 0, 0, ran ? 1 : 0, {}, {}}); }

PollCycle::Io CycleTracer::Wrap(PollCycle::Io inner) {
  PollCycle::Io io;
  io.tickCount = [this, f = inner.tickCount] {
    const uint32_t now = f();
    if (!ticked_) {
      ticked_ = true;
      firstTick_ = now;
    }
    lastTick_ = now;
    Add({Kind::Tick, 0, 0, 0, 0, {}, {}});
    return now;
  };
  io.processMessages = [this, f = inner.processMessages] {
    Add({Kind::Pump, 0, 0, 0, 0, {}, {}});
    if (f) f();
  };
  io.waitForMessages = [this, f = inner.waitForMessages](uint32_t maxMs) {
    Add({Kind::Wait, 0, maxMs, 0, 0, {}, {}});
    if (f) f(maxMs);
  };
  io.read = [this, f = inner.read](uint8_t* buffer, int maxBytes) {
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
  io.stopped = std::move(inner.stopped);
  return io;
}

ExpectedOutcome OutcomeFor(const std::vector<uint8_t>& judged) {
  if (judged.size() != kFrameBytes) return {transponder::kStatusNoTransponder, {}};
  if (!IsOneValidFrame(judged)) return {transponder::kStatusDamaged, {}};
  return {transponder::kStatusDataOk, HexText(judged)};
}

std::vector<std::string> BrokenRules(const CycleTrace& trace) {
  std::vector<std::string> broken;
  auto rule = [&](bool holds, const std::string& what) {
    if (!holds && std::find(broken.begin(), broken.end(), what) == broken.end()) broken.push_back(what);
  };
  const uint32_t window = PollCycle::kWindowMs;
  const uint32_t gap = PollCycle::kResyncGapMs;
  const uint32_t limit = PollCycle::kResyncLimitMs;

  enum class Last { None, FullFailed, Bytes, Nothing };
  Last last = Last::None;
  size_t count = 0;  // bytes judged
  int reads = 0;     // before the status
  bool pumped = false;
  bool waitOwed = false;
  bool statusSet = false;
  std::vector<std::string> data;
  bool resyncStarted = false;
  bool resyncOver = false;
  uint32_t resyncBegan = 0;
  uint32_t now = 0;

  for (const CycleTrace::Step& s : trace.steps) {
    now = s.elapsedMs;
    switch (s.kind) {
      case Kind::Tick:
        if (statusSet && !resyncStarted) {
          resyncStarted = true;
          resyncBegan = now;
        }
        break;
      case Kind::Pump:
        rule(!waitOwed, "spun through message processing after a failed read instead of waiting");
        rule(!pumped, "two rounds of message processing with no read between");
        pumped = true;
        break;
      case Kind::NestedRun:
        rule(s.result == 0, "a tick during message processing ran a nested cycle");
        break;
      case Kind::Wait:
        rule(waitOwed, "waited without a failed read");
        rule(now < window && s.maxMs == window - now, "a wait after a failed read lasts the rest of the window");
        waitOwed = false;
        break;
      case Kind::Read:
      case Kind::ReadFor: {
        rule(pumped, "one round of message processing before each read");
        pumped = false;
        rule(s.maxBytes == SerialLink::kMaxRead, "a read asks for 200 bytes");
        rule(s.result <= s.maxBytes, "a read brought more than it asked for");
        const bool full = s.kind == Kind::Read;
        if (statusSet) {
          rule(!full, "a full read after the status");
          rule(count >= kFrameBytes, "read on after judging fewer than six bytes");
          rule(!resyncOver, "read on after the line had fallen quiet for the gap");
          rule(resyncStarted && now - resyncBegan < limit, "went on discarding past the limit");
          rule(!resyncStarted || s.maxMs == std::min(gap, limit - (now - resyncBegan)),
               "a discarding read waits the gap, or what is left of the limit");
          if (s.result <= 0) resyncOver = true;
          break;
        }
        ++reads;
        if (full) {
          rule(count == 0, "a full read after bytes had arrived");
          rule(now < window, "a first read started after the window");
          waitOwed = s.result < 0;
        } else {
          rule(count > 0, "a short read before any byte had arrived");
          rule(count < kFrameBytes, "read on with six bytes in");
          rule(last != Last::Nothing, "read on after the line had fallen quiet");
          rule(s.maxMs == gap, "a read that continues a frame waits the gap");
        }
        if (s.result > 0) count += static_cast<size_t>(s.result);
        last = s.result > 0 ? Last::Bytes : (full && s.result < 0 ? Last::FullFailed : Last::Nothing);
        break;
      }
      case Kind::Data:
        rule(!statusSet, "data set after the status");
        data.push_back(s.text);
        break;
      case Kind::Status: {
        rule(!statusSet, "one status per cycle");
        statusSet = true;
        rule(reads >= 1, "the first read always happens");
        rule(count > 0 || now >= window, "stopped reading inside the window with nothing in");
        rule(count == 0 || count >= kFrameBytes || last == Last::Nothing,
             "judged a frame before the line had fallen quiet");
        const ExpectedOutcome expected = OutcomeFor(trace.Judged());
        rule(s.text == expected.status, "the status for " + std::to_string(count) + " bytes is \"" + expected.status +
                                            "\", not \"" + s.text + "\"");
        if (expected.data.empty())
          rule(data.empty(), "data set without one valid frame");
        else
          rule(data == std::vector<std::string>{expected.data}, "the data of a valid frame, once: " + expected.data);
        break;
      }
    }
  }
  rule(statusSet, "one status per cycle");
  if (statusSet && count >= kFrameBytes)
    rule(resyncOver || (resyncStarted && now - resyncBegan >= limit),
         "stopped discarding before the line had fallen quiet for the gap");
  return broken;
}

}  // namespace linekit
