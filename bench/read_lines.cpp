#include "bench/read_lines.h"

#include <time.h>

#include <regex>
#include <sstream>

namespace bench {

int ParseReadLines(const std::string& output, std::vector<ReadLine>& lines, std::string& error) {
  // "2026-12-21T10:15:30.123+01:00 12 34 56 78 9A"
  static const std::regex stamped(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d):(\d\d) (.+))");
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, stamped)) {
      error = "not a line of norq-read: \"" + line + "\"";
      return -1;
    }
    std::tm local{};
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    const int offsetMinutes = (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 60 + std::stoi(m[10]));
    const double epochMs = (static_cast<double>(timegm(&local)) - offsetMinutes * 60.0) * 1000.0 + std::stoi(m[7]);
    lines.push_back({epochMs, m[11]});
  }
  return 0;
}

double RealtimeMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace bench
