#pragma once

#include <string>

namespace linekit {

// The first time stamp norq-read writes in text, "2026-12-21T10:15:30.123+01:00":
// its moment in ms since the epoch and its offset from UTC in minutes, and
// where in text it begins; false when text has none.
bool ParseTimeStamp(const std::string& text, double& epochMs, int& offsetMinutes, size_t* at = nullptr);

// The real-time clock, as norq-read stamps its lines, in ms since the epoch.
double RealtimeMs();

}  // namespace linekit
