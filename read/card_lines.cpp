/*
 * Turns judged cycles and departures into output lines, as plain text or as JSON. The everyCycle
 * flag decides whether Poll or Came gives the line, so an outcome passed to both is printed once;
 * an empty string means there is nothing to print. Line and Left take the same time stamp and end
 * their text with a newline.
 */
#include "read/card_lines.h"

#include <cstdio>
#include <cstdlib>

#include "read/json_text.h"
#include "transponder/poll_cycle.h"

namespace shell {

std::string CardLines::Poll(const CycleOutcome& outcome) const { return format_.everyCycle ? Line(outcome) : ""; }

std::string CardLines::Came(const CycleOutcome& outcome) const { return format_.everyCycle ? "" : Line(outcome); }

std::string CardLines::Line(const CycleOutcome& outcome) const {
  if (format_.json) return JsonText(CardJson(format_, outcome)) + "\n";
  const bool card = outcome.status == transponder::kStatusDataOk;
  // A plain line has one field after the time: the data of a valid frame, else the status, since
  // data is empty then.
  return LocalTimeStamp(outcome.judgedAt) + " " + (card ? outcome.data : outcome.status) + "\n";
}

std::string CardLines::Left(const std::string& data, const timespec& at) const {
  if (!format_.leaveLines) return "";
  if (format_.json) return JsonText(LeaveJson(format_, at, data)) + "\n";
  return LocalTimeStamp(at) + " left " + data + "\n";
}

nlohmann::ordered_json LeaveJson(const CardLineFormat& format, const timespec& at, const std::string& data) {
  nlohmann::ordered_json json;
  json["time"] = LocalTimeStamp(at);
  json["left"] = data;
  json["port"] = format.port.empty() ? nullptr : nlohmann::ordered_json(format.port);
  json["device"] = format.device;
  return json;
}

nlohmann::ordered_json CardJson(const CardLineFormat& format, const CycleOutcome& outcome) {
  const bool card = outcome.status == transponder::kStatusDataOk;
  nlohmann::ordered_json json;
  json["time"] = LocalTimeStamp(outcome.judgedAt);
  json["data"] = card ? nlohmann::ordered_json(outcome.data) : nullptr;
  json["status"] = outcome.status;
  json["port"] = format.port.empty() ? nullptr : nlohmann::ordered_json(format.port);
  json["device"] = format.device;
  return json;
}

std::string LocalTimeStamp(const timespec& realtime) {
  std::tm local{};
  const time_t seconds = realtime.tv_sec;
  // A time that cannot be broken down gives an empty stamp, not an error.
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return FormatTimeStamp(local, realtime.tv_nsec / 1000000);
}

std::string FormatTimeStamp(const std::tm& local, long milliseconds) {
  // The sign is printed apart from the hours because these can be zero: -1800 seconds are 30
  // minutes and give "-00:30". 20700 seconds are 345 minutes and give "+05:45".
  const long offset = local.tm_gmtoff;
  const long offsetMinutes = std::labs(offset) / 60;
  // Room for any values the fields can hold, so nothing is ever cut.
  char text[128];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
                offset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

}  // namespace shell
