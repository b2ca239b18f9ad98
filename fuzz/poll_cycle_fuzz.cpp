// Arbitrary byte streams, arriving at arbitrary times, read by a program
// that is held up at arbitrary moments, through the poll cycle.
//
// Input: four bytes of start tick (little-endian, so the counter's wrap is
// reached), one flag byte (bit 0: a tick during message processing tries a
// nested cycle; the rest: how long the line is listened to between cycles,
// in 2 ms), then records:
//   0xFF k d     the read k reads after the last such record fails at once
//                (the device is gone for that read); a wait for messages
//                then lasts d ms (or its whole allowance, if shorter)
//   0xFE k s     the read k reads after the last such record is held up s ms:
//                s odd, between the moment the line had bytes and the read
//                that takes them; s even, after its last look at the line
//   0xFD t       the line stays quiet t * 8 ms longer before what comes next
//                (a slow reader)
//   g h bytes    h % 64 + 1 bytes arrive g ms after the last ones (h's
//                bytes follow, as far as the input goes)
// The line behaves as the serial link reports it: a read takes what has
// come, goes on until the line is quiet for 4 ms after a byte or its time is
// up, and says when its bytes came as far as its own looks prove it; bytes
// that arrive while the program is held up wait unread, and what a read's
// times say of them covers the whole hold-up. Each call to the clock costs a
// millisecond, so a cycle always ends.
//
// Every cycle is checked against the same rules as the tests on real lines
// (linekit/cycle_rules.h), and against the line's own arrival times: no
// frame shown began anywhere but after a quiet of the gap.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "linekit/cycle_rules.h"
#include "linekit/line_truth.h"
#include "transponder/poll_cycle.h"
#include "transponder/read_times.h"
#include "transponder/serial_link.h"

namespace {

using linekit::CycleTracer;
using transponder::PollCycle;
using transponder::ReadTimes;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "poll cycle broke a rule: %s\n", what.c_str());
  std::abort();
}

constexpr int64_t kNsPerMs = 1000000;

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Next() { return Done() ? 0 : data_[pos_++]; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct Arrival {
  uint64_t atMs;
  uint8_t byte;
};

struct Event {
  uint64_t read;  // the number of the read it happens at
  bool fails;     // else held up
  uint32_t ms;    // the wait after the failure, or the hold-up
};

// A reader line with scripted arrivals, read as the serial link reads it.
class ScriptedLine {
 public:
  ScriptedLine(uint64_t startMs, std::vector<Arrival> arrivals, std::deque<Event> events)
      : now_(startMs), arrivals_(std::move(arrivals)), events_(std::move(events)) {}

  uint32_t Tick() { return static_cast<uint32_t>(now_++); }

  int Read(uint8_t* buffer, int maxBytes, uint32_t maxMs, ReadTimes& times) {
    times = ReadTimes{};
    const Event event = NextEvent();
    if (event.fails) {
      failureWaitMs_ = event.ms;
      times.nextAfterNs = unreadAfterNs_;
      return -1;
    }
    failureWaitMs_ = 0;
    const uint64_t deadline = now_ + maxMs;
    uint64_t lastTake = 0;
    int count = 0;
    bool heldBeforeTake = event.ms > 0 && event.ms % 2 == 1;
    while (count < maxBytes) {
      const uint64_t next = next_ < arrivals_.size() ? arrivals_[next_].atMs : UINT64_MAX;
      const uint64_t until = count == 0 ? deadline : std::min(deadline, lastTake + 4);
      if (next > std::max(until, now_)) {
        // Found empty when the time ran out.
        now_ = std::max(until, now_);
        unreadAfterNs_ = std::max(unreadAfterNs_, Ns(now_));
        break;
      }
      // Woken by the bytes, or they were there already.
      uint64_t take = std::max(next, now_);
      if (heldBeforeTake) {
        take += event.ms;
        heldBeforeTake = false;
      }
      if (count == 0) times.firstAfterNs = unreadAfterNs_;
      while (next_ < arrivals_.size() && arrivals_[next_].atMs <= take && count < maxBytes)
        buffer[count++] = arrivals_[next_++].byte;
      times.lastByNs = Ns(take);
      if (next_ >= arrivals_.size() || arrivals_[next_].atMs > take)
        unreadAfterNs_ = std::max(unreadAfterNs_, Ns(take));
      now_ = take;
      lastTake = take;
    }
    if (event.ms > 0 && event.ms % 2 == 0) now_ += event.ms;  // held up after the last look
    times.nextAfterNs = unreadAfterNs_;
    return count;
  }

  void WaitForMessages(uint32_t maxMs) {
    const uint32_t wanted = failureWaitMs_ > 0 ? failureWaitMs_ : maxMs;
    now_ += std::min(wanted, maxMs);
  }

  bool Over() const { return next_ >= arrivals_.size() && events_.empty(); }
  uint64_t Now() const { return now_; }

 private:
  static int64_t Ns(uint64_t ms) { return static_cast<int64_t>(ms) * kNsPerMs; }

  Event NextEvent() {
    const uint64_t read = reads_++;
    if (!events_.empty() && events_.front().read == read) {
      const Event event = events_.front();
      events_.pop_front();
      return event;
    }
    return {read, false, 0};
  }

  uint64_t now_;
  std::vector<Arrival> arrivals_;
  std::deque<Event> events_;
  size_t next_ = 0;
  uint64_t reads_ = 0;
  int64_t unreadAfterNs_ = transponder::kLongAgoNs;
  uint32_t failureWaitMs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  uint64_t start = 0;
  for (int i = 0; i < 4; ++i) start |= static_cast<uint64_t>(script.Next()) << (8 * i);
  const uint8_t flags = script.Next();
  const bool tryNested = (flags & 1) != 0;

  std::vector<Arrival> arrivals;
  std::deque<Event> events;
  linekit::LineTruth truth;
  uint64_t at = start + 1;
  uint64_t eventRead = 0;
  while (!script.Done()) {
    const uint8_t head = script.Next();
    if (head == 0xFD) {
      at += script.Next() * 8u;
      continue;
    }
    if (head == 0xFF || head == 0xFE) {
      eventRead += script.Next();
      events.push_back({eventRead, head == 0xFF, script.Next()});
      ++eventRead;
      continue;
    }
    at += head;
    const int n = script.Next() % 64 + 1;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n && !script.Done(); ++i) bytes.push_back(script.Next());
    for (const uint8_t b : bytes) arrivals.push_back({at, b});
    truth.Wrote(bytes, static_cast<double>(at), static_cast<double>(at));
  }

  ScriptedLine line(start, std::move(arrivals), std::move(events));
  CycleTracer tracer;
  PollCycle* cycle = nullptr;
  PollCycle::Io io;
  io.tickCount = [&] { return line.Tick(); };
  io.processMessages = [&] {
    if (tryNested) tracer.NoteNestedRun(cycle->Run());
  };
  io.waitForMessages = [&](uint32_t maxMs) { line.WaitForMessages(maxMs); };
  io.read = [&](uint8_t* buffer, int maxBytes, ReadTimes& times) {
    return line.Read(buffer, maxBytes, transponder::SerialLink::kReadTimeoutMs, times);
  };
  io.readFor = [&](uint8_t* buffer, int maxBytes, uint32_t maxMs, ReadTimes& times) {
    return line.Read(buffer, maxBytes, maxMs, times);
  };

  PollCycle poll(tracer.Wrap(io));
  cycle = &poll;
  // The line's own times are exact here: no slack for a writer's clock.
  linekit::CycleRules rules(&truth, 0);
  // The same line across cycles, as the bytes left over belong to the next
  // one; between cycles the line is listened to as the programs do, for as
  // long as the flag byte's upper bits say (none: cycles back to back).
  const uint32_t listenMs = static_cast<uint32_t>(flags >> 1) * 2u;
  for (int round = 0; round < 24; ++round) {
    tracer.NoteRun();
    if (!poll.Run()) Fail("a cycle refused to run");
    if (poll.IsRunning()) Fail("still running after it returned");
    std::vector<std::string> broken = rules.Check(tracer.Trace());
    if (!broken.empty()) Fail(broken.front());
    tracer.Reset();
    if (line.Over()) break;
    for (uint32_t listened = 0; listened < listenMs && !line.Over();) {
      const uint64_t before = line.Now();
      tracer.NoteListen(listenMs - listened);
      poll.Listen(listenMs - listened);
      listened += static_cast<uint32_t>(line.Now() - before);
    }
  }
  return 0;
}
