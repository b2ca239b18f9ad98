/*
 * Splits norq-read's output into stamped lines and stops at the first line of another form.
 */
#include "bench/read_lines.h"

#include <sstream>

#include "linekit/time_stamp.h"

namespace bench {

int ParseReadLines(const std::string& output, std::vector<ReadLine>& lines, std::string& error) {
  // "2026-12-21T10:15:30.123+01:00 12 34 56 78 9A"
  constexpr size_t kStampLength = 29;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    double epochMs = 0;
    int offsetMinutes = 0;
    size_t at = 0;
    if (!linekit::ParseTimeStamp(line, epochMs, offsetMinutes, &at) || at != 0 || line.size() <= kStampLength + 1 ||
        line[kStampLength] != ' ') {
      error = "not a line of norq-read: \"" + line + "\"";
      return -1;
    }
    // The stamp fills characters 0 to 28 and the blank is at 29, so the text starts at 30. Lines
    // are appended, and those before a bad one stay in the vector.
    lines.push_back({epochMs, line.substr(kStampLength + 1)});
  }
  return 0;
}

double RealtimeMs() { return linekit::RealtimeMs(); }

}  // namespace bench
