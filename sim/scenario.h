#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace reader_sim {

using FrameData = std::array<uint8_t, 5>;

enum class PlayMode { Valid, Damaged, Split, Short, Long, Silence };

// One stretch of the simulation: frames of one kind (or none) for a while.
struct Phase {
  PlayMode mode = PlayMode::Valid;
  FrameData data{};
  int durationMs = 0;  // 0: until the simulator is stopped
};

// What the simulated reader plays, in order, looping at the end.
class Scenario {
 public:
  // An hour: far beyond any sensible phase or interval.
  static constexpr long kMaxDurationMs = 3600000;

  // "valid", "damaged", "split", "short", "long", "silence". Returns 0 or -1.
  static int ParseMode(const std::string& text, PlayMode& mode);
  static const char* ModeName(PlayMode mode);

  // Five bytes as "12:34:56:78:9A", "12 34 56 78 9A" or "123456789A",
  // either case. Returns 0 or -1.
  static int ParseData(const std::string& text, FrameData& data);

  // "MODE[=DATA]:MS,..." e.g. "valid:2000,silence:1500,damaged=0A0B0C0D0E:500".
  // Phases without data use defaultData. Returns 0, or -1 with error set.
  int ParseScript(const std::string& script, const FrameData& defaultData, std::string& error);

  // One mode for ever.
  void SetSingle(PlayMode mode, const FrameData& data);

  // A transponder that comes and goes: card one for a while, no card, a
  // second card with the odd damaged frame, no card again.
  void SetDefault(const FrameData& firstCard);

  bool SendsFrames() const;
  bool Plays(PlayMode mode) const;
  const std::vector<Phase>& Phases() const { return phases_; }

 private:
  std::vector<Phase> phases_;
};

}  // namespace reader_sim
