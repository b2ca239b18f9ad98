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

// One line a card: a line when a valid frame shows other data than the last
// line did, or the same card again after a cycle that saw no transponder. A
// card that stays in the field gives one line, however often its reader
// repeats it; a damaged frame during the stay does not end it. The stay ends
// at the first cycle that saw no transponder, or another card.
class CardLines {
 public:
  explicit CardLines(CardLineFormat format) : format_(std::move(format)) {}

  // The lines for this outcome, newline included (a card that left, then
  // one that came); empty when it gives none.
  std::string For(const CycleOutcome& outcome);

  // A card's stay goes on: its data, else empty.
  std::string CardInTheField() const { return cardStayed_ ? lastData_ : std::string(); }

 private:
  std::string Line(const CycleOutcome& outcome) const;
  std::string LeaveLine(const CycleOutcome& outcome) const;

  CardLineFormat format_;
  std::string lastData_;
  bool cardStayed_ = false;  // no cycle since the last line saw no transponder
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
nlohmann::ordered_json LeaveJson(const CardLineFormat& format, const CycleOutcome& outcome, const std::string& data);

}  // namespace shell
