#include "read/card_lines.h"

#include <cstdio>
#include <cstdlib>

#include "read/json_text.h"
#include "transponder/poll_cycle.h"

namespace shell {

std::string CardLines::For(const CycleOutcome& outcome) {
  const bool card = outcome.status == transponder::kStatusDataOk;
  const bool comes = card && !(cardStayed_ && outcome.data == lastData_);
  // A damaged frame came from a card still in the field: the stay goes on.
  const bool leaves = cardStayed_ && (comes || (!card && outcome.status != transponder::kStatusDamaged));
  std::string lines = leaves && format_.leaveLines ? LeaveLine(outcome) : std::string();
  if (card) {
    if (comes) lastData_ = outcome.data;
    cardStayed_ = true;
  } else if (leaves) {
    cardStayed_ = false;
  }
  if (comes || format_.everyCycle) lines += Line(outcome);
  return lines;
}

std::string CardLines::Line(const CycleOutcome& outcome) const {
  if (format_.json) return JsonText(CardJson(format_, outcome)) + "\n";
  const bool card = outcome.status == transponder::kStatusDataOk;
  return LocalTimeStamp(outcome.judgedAt) + " " + (card ? outcome.data : outcome.status) + "\n";
}

std::string CardLines::LeaveLine(const CycleOutcome& outcome) const {
  if (format_.json) return JsonText(LeaveJson(format_, outcome, lastData_)) + "\n";
  return LocalTimeStamp(outcome.judgedAt) + " left " + lastData_ + "\n";
}

nlohmann::ordered_json LeaveJson(const CardLineFormat& format, const CycleOutcome& outcome, const std::string& data) {
  nlohmann::ordered_json json;
  json["time"] = LocalTimeStamp(outcome.judgedAt);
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
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return FormatTimeStamp(local, realtime.tv_nsec / 1000000);
}

std::string FormatTimeStamp(const std::tm& local, long milliseconds) {
  const long offset = local.tm_gmtoff;
  const long offsetMinutes = std::labs(offset) / 60;
  // Room for any values the fields can hold, so nothing is ever cut.
  char text[128];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
                offset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

}  // namespace shell
