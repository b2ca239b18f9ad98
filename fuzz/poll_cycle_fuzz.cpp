// Arbitrary byte streams, cut into arbitrary reads, through the poll cycle.
//
// Input: four bytes of start tick (little-endian, so the counter's wrap is
// reached), one flag byte (bit 0: a tick during message processing tries a
// nested cycle; the rest: how long the line is listened to between cycles,
// in 2 ms), then one record per read the cycles and listens ask for:
//   0xFF d       the read fails at once; a wait for messages then lasts d ms
//                (or its whole allowance, if shorter)
//   s t bytes    the read lasts t*4 ms (at most the wait it was given) and
//                brings s % 201 bytes
// When the input runs out the line is silent: reads bring nothing in their
// whole wait. Each call to the clock costs a millisecond, so a cycle always
// ends.
//
// Every cycle is checked against the same rules as the tests on real lines
// (linekit/cycle_rules.h).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "linekit/cycle_rules.h"
#include "transponder/poll_cycle.h"
#include "transponder/serial_link.h"

namespace {

using linekit::CycleTracer;
using transponder::PollCycle;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "poll cycle broke a rule: %s\n", what.c_str());
  std::abort();
}

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Next() { return Done() ? 0 : data_[pos_++]; }
  size_t Left() const { return size_ - pos_; }
  const uint8_t* Here() const { return data_ + pos_; }
  void Skip(size_t n) { pos_ += n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  uint32_t now = 0;
  for (int i = 0; i < 4; ++i) now |= static_cast<uint32_t>(script.Next()) << (8 * i);
  const uint8_t flags = script.Next();
  const bool tryNested = (flags & 1) != 0;

  CycleTracer tracer;
  PollCycle* cycle = nullptr;

  auto read = [&](uint8_t* buffer, int maxBytes, uint32_t maxMs) -> int {
    if (script.Done()) {
      now += maxMs;
      return 0;
    }
    const uint8_t head = script.Next();
    if (head == 0xFF) return -1;
    const uint32_t lasts = script.Next() * 4u;
    now += lasts < maxMs ? lasts : maxMs;
    size_t n = head % 201;
    if (n > script.Left()) n = script.Left();
    if (n > static_cast<size_t>(maxBytes)) n = static_cast<size_t>(maxBytes);
    for (size_t i = 0; i < n; ++i) buffer[i] = script.Here()[i];
    script.Skip(n);
    return static_cast<int>(n);
  };

  PollCycle::Io line;
  line.tickCount = [&] { return now++; };
  line.processMessages = [&] {
    if (tryNested) tracer.NoteNestedRun(cycle->Run());
  };
  line.waitForMessages = [&](uint32_t maxMs) {
    const uint32_t wanted = script.Done() ? maxMs : script.Next();
    now += wanted < maxMs ? wanted : maxMs;
  };
  line.read = [&](uint8_t* buffer, int maxBytes) {
    return read(buffer, maxBytes, transponder::SerialLink::kReadTimeoutMs);
  };
  line.readFor = read;

  PollCycle poll(tracer.Wrap(line));
  cycle = &poll;
  linekit::CycleRules rules;
  // The same line across cycles, as the bytes left over belong to the next
  // one; between cycles the line is listened to as the programs do, for as
  // long as the flag byte's upper bits say (none: cycles back to back).
  const uint32_t listenMs = static_cast<uint32_t>(flags >> 1) * 2u;
  for (int round = 0; round < 16; ++round) {
    tracer.NoteRun();
    if (!poll.Run()) Fail("a cycle refused to run");
    if (poll.IsRunning()) Fail("still running after it returned");
    std::vector<std::string> broken = rules.Check(tracer.Trace());
    if (!broken.empty()) Fail(broken.front());
    tracer.Reset();
    if (script.Done()) break;
    for (uint32_t listened = 0; listened < listenMs && !script.Done();) {
      const uint32_t before = now;
      tracer.NoteListen(listenMs - listened);
      poll.Listen(listenMs - listened);
      listened += now - before;
    }
  }
  return 0;
}
