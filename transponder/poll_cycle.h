#pragma once

#include <cstdint>
#include <string>

#include "transponder/card_presence.h"
#include "transponder/cycle_line.h"
#include "transponder/frame_cutter.h"
#include "transponder/message_pump.h"

namespace transponder {

inline const std::string kStatusDataOk = "Daten OK";
inline const std::string kStatusDamaged = "Fehler";
inline const std::string kStatusNoTransponder = "kein Transponder im Feld";

// One poll of the reader. The line is cut into frames by its quiet
// (FrameCutter) as its bytes arrive, between polls too (Listen), so a poll
// shows the best burst judged since the last one at once (the newest good
// frame); with none, it waits for one: a first read started only in the
// first 100 ms, pieces put together until six bytes are in or the line falls
// quiet. Everything it touches is handed in, so it runs with or without a
// window.
class PollCycle {
 public:
  // A cycle runs on every tick of a timer this fast (the window's Timer1).
  static constexpr uint32_t kTickMs = 200;
  static constexpr uint32_t kWindowMs = 100;
  // A reader that repeats its frame more slowly than a full read lasts
  // (810 ms) would be "kein Transponder im Feld" every other poll while its
  // card lies still. Behind a frame a poll with no new one waits until the
  // next would be due: a repeat period seen up to this long (a clock that
  // wanders can stretch it by a tenth), or this long after a card's first
  // frame, whose period is not known yet; a quarter of the period more for a
  // clock that wanders from one frame to the next (a tenth either way), and
  // kRepeatSlackMs for the program's own timing.
  static constexpr uint32_t kLongestRepeatMs = 1200;
  static constexpr uint32_t kRepeatSlackMs = 150;

  // Where the outcome of a cycle goes: the window's status line and data
  // field, or norq-read's lines.
  class Output {
   public:
    virtual ~Output() = default;
    virtual void SetStatus(const std::string& text) = 0;
    // The data of a valid frame, shown at once: before the cycle waits for
    // the line to fall quiet after it.
    virtual void SetDataAndRepaint(const std::string& text) = 0;
  };

  // The reads are where the cycle waits longest (a silent reader: 810 ms per
  // cycle). A window hands in a line whose reads handle its messages while
  // the line is quiet; the cycle's rules hold either way. presence, when
  // given, follows every frame the cycle's reads bring, and its look at the
  // line for a card gone is asked of the line's timeline before each read.
  PollCycle(CycleLine& line, MessagePump& pump, Output& output, CardPresence* presence = nullptr);
  PollCycle(const PollCycle&) = delete;
  PollCycle& operator=(const PollCycle&) = delete;

  // Runs one cycle. Returns false, doing nothing, when called from inside a
  // running cycle's message processing (or a read's): a nested cycle would
  // read from the same port and split a frame between the two.
  bool Run();

  // Takes what the line brings while no cycle runs, waiting at most maxMs
  // for it, so that frames are cut while their timing is known; the front
  // end calls it whenever it would wait for its next tick, or with 0 the
  // moment its event loop sees that the line has bytes (only what is there
  // is taken). Sets nothing. Does nothing inside a running cycle.
  void Listen(uint32_t maxMs);

  bool IsRunning() const { return running_; }

  // What the line has brought since the start: the framing's judgement of
  // every burst, between polls too, and the presence's stays (0 without one).
  LineCounts Counts() const;

  // When a front end whose event loop tells it that the line has bytes
  // should look at the line by itself (Listen(0)) though no notice comes:
  // once the rest of a frame that has begun would be in (restOfFrame: the
  // notices can rest meanwhile, so that a frame costs one look, not one a
  // byte), or once the quiet that ends the burst under way, or the dropping,
  // would be proven. kNoLook when only new bytes call for a look.
  static constexpr uint32_t kNoLook = UINT32_MAX;
  uint32_t NextLookInMs(uint32_t nowMs, bool& restOfFrame) const;

 private:
  void Show(const Burst& burst);
  // How long a poll that starts at startMs waits for a frame: its full read,
  // or, behind a reader that repeats more slowly, until its next frame is due.
  uint32_t WaitForFrameMs(uint32_t startMs) const;
  bool Stopped() const { return pump_.Stopped(); }
  // Before each read: the look the presence wants.
  void BeforeRead();
  // After each read, n its count: the framing takes it, the presence hears
  // of a frame and of the line's silence. False when the read failed.
  bool AfterRead(const uint8_t* buffer, int n, uint32_t nowMs);

  CycleLine& line_;
  MessagePump& pump_;
  Output& output_;
  CardPresence* presence_;
  FrameCutter cutter_;
  bool running_ = false;
};

}  // namespace transponder
