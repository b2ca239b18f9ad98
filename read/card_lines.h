#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

// What norq-read writes on standard output for the outcome of a cycle.
namespace shell {

// One cycle as it was judged.
struct CycleOutcome {
  std::string status;   // "Daten OK", "Fehler" or "kein Transponder im Feld"
  std::string data;     // the display text of a valid frame; empty otherwise
  timespec judgedAt{};  // CLOCK_REALTIME, the moment the cycle judged
};

struct CardLineFormat {
  bool json = false;        // one JSON object a line instead of "TIME DATA"
  bool everyCycle = false;  // a line for every outcome, not only for a card that comes
  std::string port;         // "COM2"; empty when the device was named directly
  std::string device;       // the path opened, as it was given
  bool leaveLines = false;  // a line too when the card has left: "TIME left DATA"
};

// norq-read's lines: one when a card comes (its stay begins, as the card's
// presence proves it: transponder::CardPresence), with --left one when it
// has left, and with --all one for every poll, whatever it saw, in place of
// the lines of cards that come.
class CardLines {
 public:
  explicit CardLines(CardLineFormat format) : format_(std::move(format)) {}

  // A poll's outcome: its line with --all (newline included), else empty.
  std::string Poll(const CycleOutcome& outcome) const;
  // A card came (outcome: "Daten OK" and its data): its line, unless --all
  // gives a line for every poll instead.
  std::string Came(const CycleOutcome& outcome) const;
  // The card with this data has left: with --left its line, else empty.
  std::string Left(const std::string& data, const timespec& at) const;

 private:
  std::string Line(const CycleOutcome& outcome) const;

  CardLineFormat format_;
};

// "2026-12-21T10:15:30.123+01:00": the local time, milliseconds cut (never
// rounded up into the next second), the offset from UTC as +HH:MM.
std::string LocalTimeStamp(const timespec& realtime);
// The same from local broken-down time, whose tm_gmtoff is the offset.
std::string FormatTimeStamp(const std::tm& local, long milliseconds);

// The --json line's object, keys in their order: time, data (null without a
// card), status, port (null when the device was named directly), device.
nlohmann::ordered_json CardJson(const CardLineFormat& format, const CycleOutcome& outcome);
// A card that has left, as a --json line: time, left (its data), port, device.
nlohmann::ordered_json LeaveJson(const CardLineFormat& format, const timespec& at, const std::string& data);

}  // namespace shell
