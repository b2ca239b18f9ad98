#pragma once

#include <string>
#include <vector>

namespace bench {

// A line norq-read writes: when its poll was judged, in ms since the epoch
// (from the local time stamp it begins with), and what follows the stamp:
// the card's data, a status where --all writes one for a poll without a
// card, or "left DATA" with --left.
struct ReadLine {
  double epochMs = 0;
  std::string text;
};

// Every line of output; 0, or -1 with the first line that is not one in error.
int ParseReadLines(const std::string& output, std::vector<ReadLine>& lines, std::string& error);

// The real-time clock, as norq-read stamps its lines, in ms since the epoch.
double RealtimeMs();

}  // namespace bench
