/*
 * Turns the outcome of each poll cycle into one line of output, plain or JSON, or into an empty
 * string when there is nothing new to tell. The choice rests on what earlier calls remembered, so
 * outcomes must be passed in order and none left out, even those that print nothing. The
 * formatting below it keeps no state.
 */
#include "card_lines.h"

#include <cstdio>
#include <cstdlib>

#include "poll_cycle.h"

namespace shell {

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when none
// starts there (overlong forms, surrogates and code points past U+10FFFF
// included).
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  // Narrowed below for four leads: E0 80 would start an overlong form, ED A0 a surrogate, F0 80 an
  // overlong form and F4 90 a code point past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Comes before the following bytes are read, so a sequence cut off by the end of the text counts
  // as malformed.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

// Without everyCycle, the outcomes A, A, damaged, A give one line, while A, no card, A give two,
// because the stay ended in between. B straight after A also gives a line.
std::string CardLines::For(const CycleOutcome& outcome) {
  const bool card = outcome.status == transponder::kStatusDataOk;
  const bool comes = card && !(cardStayed_ && outcome.data == lastData_);
  if (card) {
    if (comes) lastData_ = outcome.data;
    cardStayed_ = true;
  } else if (outcome.status != transponder::kStatusDamaged) {
    // A damaged frame came from a card still in the field: the stay goes on.
    cardStayed_ = false;
  }
  return comes || format_.everyCycle ? Line(outcome) : std::string();
}

std::string CardLines::Line(const CycleOutcome& outcome) const {
  const bool card = outcome.status == transponder::kStatusDataOk;
  const std::string time = LocalTimeStamp(outcome.judgedAt);
  if (!format_.json) return time + " " + (card ? outcome.data : outcome.status) + "\n";
  return "{\"time\": " + JsonString(time) + ", \"data\": " + (card ? JsonString(outcome.data) : "null") +
         ", \"status\": " + JsonString(outcome.status) +
         ", \"port\": " + (format_.port.empty() ? "null" : JsonString(format_.port)) +
         ", \"device\": " + JsonString(format_.device) + "}\n";
}

std::string LocalTimeStamp(const timespec& realtime) {
  std::tm local{};
  const time_t seconds = realtime.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return FormatTimeStamp(local, realtime.tv_nsec / 1000000);
}

std::string FormatTimeStamp(const std::tm& local, long milliseconds) {
  const long offset = local.tm_gmtoff;
  // The sign is printed separately, so the offset is split as a magnitude: -12600 seconds become
  // 210 minutes and print as -03:30.
  const long offsetMinutes = std::labs(offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
                offset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      json += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      json.append(text, i, length);
    } else if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\r') {
      json += "\\r";
    } else if (c == '\t') {
      json += "\\t";
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      json += escaped;
    } else {
      json += static_cast<char>(c);
    }
    i += length;
  }
  return json + "\"";
}

}  // namespace shell
