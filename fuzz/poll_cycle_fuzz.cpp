// Arbitrary byte streams, cut into arbitrary reads, through the poll cycle.
//
// Input: four bytes of start tick (little-endian, so the counter's wrap is
// reached), one flag byte, then one record per read the cycles ask for:
//   0xFF d       the read fails at once; a wait for messages then lasts d ms
//                (or its whole allowance, if shorter)
//   s t bytes    the read lasts t*4 ms (at most 810) and brings s % 201 bytes
// When the input runs out the line is silent: reads bring nothing in 810 ms.
// Each call to the clock costs a millisecond, so a cycle always ends.
//
// Every cycle is checked against the rules: reads start only while fewer
// than six bytes are in and less than 100 ms have passed, each one after one
// round of message processing, a failed read is followed by a wait rather
// than another round, and the outcome follows from exactly the bytes the
// cycle received.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "poll_cycle.h"

namespace {

using transponder::PollCycle;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "poll cycle broke a rule: %s\n", what);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) Fail(what);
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

// What one cycle did, as seen from its Io.
struct CycleLog {
  bool started = false;
  uint32_t firstTick = 0;
  uint32_t lastTick = 0;
  std::vector<uint8_t> received;
  int reads = 0;
  int pumps = 0;
  bool waitOwed = false;  // a read failed and no wait has followed yet
  std::vector<std::string> statuses;
  std::vector<std::string> dataTexts;
};

std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < 5; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += two;
  }
  return text;
}

void CheckOutcome(const CycleLog& log) {
  Require(log.statuses.size() == 1, "one status per cycle");
  Require(log.pumps == log.reads, "one round of message processing before each read");
  Require(log.reads >= 1, "the first read always happens");
  const uint32_t elapsed = log.lastTick - log.firstTick;
  Require(log.received.size() >= 6 || elapsed >= PollCycle::kWindowMs, "stopped reading early");

  const std::string& status = log.statuses[0];
  if (log.received.size() == 6) {
    uint8_t check = 0;
    for (int i = 0; i < 5; ++i) check ^= log.received[i];
    if (check == log.received[5]) {
      Require(status == transponder::kStatusDataOk, "a valid frame shows Daten OK");
      Require(log.dataTexts.size() == 1, "a valid frame sets the data once");
      Require(log.dataTexts[0] == HexText(log.received), "the data text of a valid frame");
      return;
    }
    Require(status == transponder::kStatusDamaged, "six bytes with a wrong check byte show Fehler");
  } else {
    Require(status == transponder::kStatusNoTransponder, "a wrong count shows kein Transponder im Feld");
  }
  Require(log.dataTexts.empty(), "data set without a valid frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  uint32_t now = 0;
  for (int i = 0; i < 4; ++i) now |= static_cast<uint32_t>(script.Next()) << (8 * i);
  const bool tryNested = (script.Next() & 1) != 0;

  CycleLog log;
  PollCycle* cycle = nullptr;

  PollCycle::Io io;
  io.tickCount = [&] {
    const uint32_t t = now++;
    if (!log.started) {
      log.started = true;
      log.firstTick = t;
    }
    log.lastTick = t;
    return t;
  };
  io.processMessages = [&] {
    Require(!log.waitOwed, "spun through message processing after a failed read");
    ++log.pumps;
    if (tryNested) Require(!cycle->Run(), "a nested cycle ran");
  };
  io.waitForMessages = [&](uint32_t maxMs) {
    Require(log.waitOwed, "waited without a failed read");
    Require(maxMs >= 1 && maxMs <= PollCycle::kWindowMs, "wait longer than the window");
    log.waitOwed = false;
    const uint32_t wanted = script.Done() ? maxMs : script.Next();
    now += wanted < maxMs ? wanted : maxMs;
  };
  io.read = [&](uint8_t* buffer, int maxBytes) -> int {
    Require(log.received.size() < 6, "read after six bytes");
    Require(static_cast<uint32_t>(log.lastTick - log.firstTick) < PollCycle::kWindowMs,
            "read started after the window");
    Require(maxBytes == 200, "a read asks for 200 bytes");
    ++log.reads;
    if (script.Done()) {
      now += 810;
      return 0;
    }
    const uint8_t head = script.Next();
    if (head == 0xFF) {
      log.waitOwed = true;
      return -1;
    }
    const uint32_t lasts = script.Next() * 4u;
    now += lasts < 810 ? lasts : 810;
    size_t n = head % 201;
    if (n > script.Left()) n = script.Left();
    for (size_t i = 0; i < n; ++i) buffer[i] = script.Here()[i];
    log.received.insert(log.received.end(), script.Here(), script.Here() + n);
    script.Skip(n);
    return static_cast<int>(n);
  };
  io.setStatus = [&](const std::string& s) { log.statuses.push_back(s); };
  io.setDataAndRepaint = [&](const std::string& s) {
    Require(log.statuses.empty(), "data set after the status");
    log.dataTexts.push_back(s);
  };

  PollCycle poll(io);
  cycle = &poll;
  // The same line across cycles, as the bytes left over belong to the next one.
  for (int round = 0; round < 16; ++round) {
    log = CycleLog{};
    Require(poll.Run(), "a cycle refused to run");
    Require(!poll.IsRunning(), "still running after it returned");
    CheckOutcome(log);
    if (script.Done()) break;
  }
  return 0;
}
