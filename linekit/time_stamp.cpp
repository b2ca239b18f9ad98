/*
 * Turns a written local time with its UTC offset into epoch milliseconds, and reads the real-time
 * clock on the same scale, so the two can be compared.
 */
#include "linekit/time_stamp.h"

#include <time.h>

#include <ctime>
#include <regex>

namespace linekit {

bool ParseTimeStamp(const std::string& text, double& epochMs, int& offsetMinutes, size_t* at) {
  static const std::regex stamp(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d):(\d\d))");
  std::smatch m;
  // Without a match the outputs keep their old values.
  if (!std::regex_search(text, m, stamp)) return false;
  std::tm local{};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  offsetMinutes = (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 60 + std::stoi(m[10]));
  // timegm takes the fields as UTC whatever the machine's time zone, so the offset comes off:
  // 10:15:30.123+01:00 has offset 60 and is 09:15:30.123 UTC.
  epochMs = (static_cast<double>(timegm(&local)) - offsetMinutes * 60.0) * 1000.0 + std::stoi(m[7]);
  if (at != nullptr) *at = static_cast<size_t>(m.position(0));
  return true;
}

double RealtimeMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace linekit
