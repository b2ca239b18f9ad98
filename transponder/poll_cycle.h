#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace transponder {

inline const std::string kStatusDataOk = "Daten OK";
inline const std::string kStatusDamaged = "Fehler";
inline const std::string kStatusNoTransponder = "kein Transponder im Feld";

// One poll of the reader: wait for a frame to begin (reads start only in the
// first 100 ms), put it together until six bytes are in or the line falls
// quiet, judge it, then let the line fall quiet so that the next cycle starts
// at the beginning of a frame. Everything it touches is handed in, so it runs
// with or without a window.
class PollCycle {
 public:
  // A cycle runs on every tick of a timer this fast (the window's Timer1).
  static constexpr uint32_t kTickMs = 200;
  static constexpr uint32_t kWindowMs = 100;
  // Frames are told apart by silence: longer than any pause a transport puts
  // inside a frame (a USB adapter's 16 ms packets; pieces 25 ms apart were
  // still joined from 25 ms on, all of them from 30), shorter than the quiet
  // between a reader's frames (90 ms and more at up to 10 frames a second).
  // 40 ms leaves a loaded machine 15 ms for late wake-ups.
  static constexpr uint32_t kResyncGapMs = 40;
  // A line that never falls quiet for the gap (a flood, frames back to back)
  // is given up on after this long, so the cycles keep their pace.
  static constexpr uint32_t kResyncLimitMs = 200;

  // The reads are where the cycle waits longest (a silent reader: 810 ms per
  // cycle). A window hands in reads that handle its messages while the line
  // is quiet; the cycle's rules hold either way.
  struct Io {
    std::function<uint32_t()> tickCount;                     // ms, wraps at 2^32
    std::function<void()> processMessages;                   // handle what is pending
    std::function<void(uint32_t maxMs)> waitForMessages;     // block until a message or maxMs
    std::function<int(uint8_t* buffer, int maxBytes)> read;  // count, or -1 at once
    // The same read, ending at the latest maxMs after it began.
    std::function<int(uint8_t* buffer, int maxBytes, uint32_t maxMs)> readFor;
    std::function<void(const std::string&)> setStatus;
    std::function<void(const std::string&)> setDataAndRepaint;
    // Optional: true once no one wants the outcome (the window is closing).
    // The cycle then ends after the step under way, reads no more and sets
    // nothing.
    std::function<bool()> stopped = {};
  };

  explicit PollCycle(Io io);

  // Runs one cycle. Returns false, doing nothing, when called from inside a
  // running cycle's message processing (or a read's): a nested cycle would
  // read from the same port and split a frame between the two.
  bool Run();

  bool IsRunning() const { return running_; }

 private:
  void Resynchronise();
  bool Stopped() const { return io_.stopped && io_.stopped(); }

  Io io_;
  bool running_ = false;
};

}  // namespace transponder
