/*
 * Holds the list of phases the player loops through and turns option text into it. The list is
 * filled by ParseScript, SetSingle or SetDefault, each replacing what was there. ParseScript
 * relies on ParseMode and ParseData for the parts of each phase, and the command line uses those
 * two directly for single options. Plays and SendsFrames then let the caller check other options
 * against the finished list.
 */
#include "sim/scenario.h"

#include "common/option_table.h"
#include "transponder/frame.h"

namespace reader_sim {

namespace {

struct ModeEntry {
  PlayMode mode;
  const char* name;
};

// Names are looked up here in both directions, so a new mode needs an entry or it cannot be parsed
// and is reported as "?".
constexpr ModeEntry kModes[] = {
    {PlayMode::Valid, "valid"}, {PlayMode::Damaged, "damaged"}, {PlayMode::Split, "split"},
    {PlayMode::Short, "short"}, {PlayMode::Long, "long"},       {PlayMode::Silence, "silence"},
};

// The help text spells out these bytes as well; change both together.
constexpr FrameData kSecondCard = {0x04, 0xA1, 0x5C, 0x33, 0xE0};

bool IsSeparator(char c) { return c == ':' || c == ' '; }

}  // namespace

int Scenario::ParseMode(const std::string& text, PlayMode& mode) {
  for (const ModeEntry& entry : kModes) {
    if (text == entry.name) {
      mode = entry.mode;
      return 0;
    }
  }
  return -1;
}

const char* Scenario::ModeName(PlayMode mode) {
  for (const ModeEntry& entry : kModes)
    if (entry.mode == mode) return entry.name;
  return "?";
}

// Writes to data only after the whole text has passed, so a refused text leaves the caller's bytes
// as they were.
int Scenario::ParseData(const std::string& text, FrameData& data) {
  // Either one run of ten digits, or five groups of two between separators.
  std::vector<std::string> groups;
  std::string current;
  for (char c : text) {
    if (IsSeparator(c)) {
      // An empty group means a leading or doubled separator, as in "12::34"; a trailing one is
      // caught after the loop.
      if (current.empty()) return -1;
      groups.push_back(current);
      current.clear();
    } else {
      if (transponder::HexDigitValue(c) < 0) return -1;
      current += c;
    }
  }
  if (current.empty()) return -1;
  groups.push_back(current);

  std::string digits;
  if (groups.size() == 1 && groups[0].size() == 10) {
    digits = groups[0];
  } else if (groups.size() == 5) {
    for (const std::string& group : groups) {
      if (group.size() != 2) return -1;
      digits += group;
    }
  } else {
    return -1;
  }
  // Two digits make one byte: "9A" gives 9 * 16 + 10 = 154.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(transponder::HexDigitValue(digits[2 * i]) * 16 +
                                   transponder::HexDigitValue(digits[2 * i + 1]));
  return 0;
}

// Phases are collected in a local list and stored at the end, so an error in a later phase leaves
// the earlier scenario whole. An empty script or a trailing comma yields an empty item, which is
// refused for lack of a duration.
int Scenario::ParseScript(const std::string& script, const FrameData& defaultData, std::string& error) {
  std::vector<Phase> phases;
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(',', start);
    if (end == std::string::npos) end = script.size();
    const std::string item = script.substr(start, end - start);
    start = end + 1;

    // The duration follows the last colon; data may hold colons of its own.
    const size_t colon = item.rfind(':');
    // In "damaged=0A:0B:0C:0D:0E:500" the last colon leaves "500" as the duration and the rest as
    // mode and data.
    if (colon == std::string::npos) {
      error = "phase \"" + item + "\" has no duration (MODE:MS)";
      return -1;
    }
    const std::string durationText = item.substr(colon + 1);
    std::string head = item.substr(0, colon);

    Phase phase;
    phase.data = defaultData;
    const size_t equals = head.find('=');
    if (equals != std::string::npos) {
      if (ParseData(head.substr(equals + 1), phase.data) != 0) {
        error = "phase \"" + item + "\": data must be five hex bytes";
        return -1;
      }
      head.erase(equals);
    }
    if (ParseMode(head, phase.mode) != 0) {
      error = "phase \"" + item + "\": unknown mode \"" + head + "\"";
      return -1;
    }
    long duration = 0;
    if (cli::ParseRangedNumber(durationText, 1, kMaxDurationMs, duration) != 0) {
      error = "phase \"" + item + "\": duration must be 1 to " + std::to_string(kMaxDurationMs) + " ms";
      return -1;
    }
    phase.durationMs = static_cast<int>(duration);
    phases.push_back(phase);
    if (end == script.size()) break;
  }
  phases_ = phases;
  return 0;
}

// Duration 0 makes the player treat the phase as endless, so it never moves on to loop.
void Scenario::SetSingle(PlayMode mode, const FrameData& data) { phases_ = {Phase{mode, data, 0}}; }

void Scenario::SetDefault(const FrameData& firstCard) {
  // One round lasts 10.3 s. The damaged phase is 300 ms long, so at the default interval without
  // jitter it holds one frame; an interval of 100 ms would put three in it.
  phases_ = {
      Phase{PlayMode::Valid, firstCard, 3000},   Phase{PlayMode::Silence, firstCard, 2000},
      Phase{PlayMode::Valid, kSecondCard, 1500}, Phase{PlayMode::Damaged, kSecondCard, 300},
      Phase{PlayMode::Valid, kSecondCard, 1500}, Phase{PlayMode::Silence, kSecondCard, 2000},
  };
}

bool Scenario::Plays(PlayMode mode) const {
  for (const Phase& phase : phases_)
    if (phase.mode == mode) return true;
  return false;
}

bool Scenario::SendsFrames() const {
  for (const Phase& phase : phases_)
    if (phase.mode != PlayMode::Silence) return true;
  return false;
}

}  // namespace reader_sim
