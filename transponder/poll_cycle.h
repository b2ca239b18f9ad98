#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace transponder {

inline const std::string kStatusDataOk = "Daten OK";
inline const std::string kStatusDamaged = "Fehler";
inline const std::string kStatusNoTransponder = "kein Transponder im Feld";

// One poll of the reader: read for a 100 ms window, then judge what came.
// Everything it touches is handed in, so it runs with or without a window.
class PollCycle {
 public:
  static constexpr uint32_t kWindowMs = 100;

  struct Io {
    std::function<uint32_t()> tickCount;                // ms, wraps at 2^32
    std::function<void()> processMessages;              // handle what is pending
    std::function<void(uint32_t maxMs)> waitForMessages;  // block until a message or maxMs
    std::function<int(uint8_t* buffer, int maxBytes)> read;  // count, or -1 at once
    std::function<void(const std::string&)> setStatus;
    std::function<void(const std::string&)> setDataAndRepaint;
  };

  explicit PollCycle(Io io);

  // Runs one cycle. Returns false, doing nothing, when called from inside a
  // running cycle's message processing: a nested cycle would read from the
  // same port and split a frame between the two.
  bool Run();

  bool IsRunning() const { return running_; }

 private:
  Io io_;
  bool running_ = false;
};

}  // namespace transponder
