// What a cycle's outcome becomes on norq-read's standard output, without a
// line: the one-line-a-card rule, the two formats, the time stamp.

#include "read/card_lines.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using shell::CardLineFormat;
using shell::CardLines;
using shell::CycleOutcome;

namespace {

// TZ for the length of a test: a POSIX rule needs no time-zone database.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    Use("CET-1CEST,M3.5.0,M10.5.0/3");
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Use(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-12-21T09:15:30.123456789Z
constexpr timespec kWinterMorning = {1797844530, 123456789};

CycleOutcome Outcome(const std::string& status, const std::string& data = {}) { return {status, data, kWinterMorning}; }

// A cycle's outcome written as one word: F "Fehler", N no transponder, A and
// B two cards.
CycleOutcome OutcomeOf(const std::string& word) {
  if (word == "F") return Outcome("Fehler");
  if (word == "N") return Outcome("kein Transponder im Feld");
  return Outcome("Daten OK", word == "A" ? "12 34 56 78 9A" : "0A 0B 0C 0D 0E");
}

struct RuleCase {
  const char* what;
  bool everyCycle;
  std::string cycles;  // one outcome a word: a card's data letter, F for "Fehler", N for none
  std::string lines;   // for each cycle: 1 for a line, 0 for none
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.what; }

class LineRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(LineRule, ALineWhenACardComes) {
  const RuleCase& c = GetParam();
  CardLines lines(CardLineFormat{false, c.everyCycle, "", "/dev/ttyUSB0"});
  std::istringstream cycles(c.cycles);
  std::string said;
  for (std::string word; cycles >> word;)
    said += (said.empty() ? "" : " ") + std::string(lines.For(OutcomeOf(word)).empty() ? "0" : "1");
  EXPECT_EQ(said, c.lines) << c.cycles;
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, LineRule,
    ::testing::Values(RuleCase{"a card that stays gives one line", false, "A A A A", "1 0 0 0"},
                      RuleCase{"it leaves and comes back", false, "A A N N A A", "1 0 0 0 1 0"},
                      RuleCase{"damaged frames during a stay do not end it", false, "A F A F F A", "1 0 0 0 0 0"},
                      RuleCase{"no transponder after a damaged frame does", false, "A F N A", "1 0 0 1"},
                      RuleCase{"another card after a damaged frame", false, "A F B", "1 0 1"},
                      RuleCase{"another card, then the first again", false, "A B A", "1 1 1"},
                      RuleCase{"the first line may come late", false, "N F N A", "0 0 0 1"},
                      RuleCase{"--all: a line for every cycle", true, "A A F N B", "1 1 1 1 1"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// With --left: a line too at the first cycle without the card, or with
// another. One word a cycle: +X a card X came, -X it left, N and F the
// lines --all gives, . none.
struct LeaveCase {
  const char* what;
  bool everyCycle;
  std::string cycles;
  std::string lines;
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.what; }

class LeaveRule : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(LeaveRule, ALineWhenTheCardHasLeft) {
  const LeaveCase& c = GetParam();
  CardLines lines(CardLineFormat{false, c.everyCycle, "", "/dev/ttyUSB0", true});
  const auto letter = [](const std::string& data) { return data == "12 34 56 78 9A" ? "A" : "B"; };
  std::istringstream cycles(c.cycles);
  std::string said;
  for (std::string word; cycles >> word;) {
    std::istringstream text(lines.For(OutcomeOf(word)));
    std::string words;
    for (std::string line; std::getline(text, line);) {
      const std::string what = line.substr(30);
      if (what.rfind("left ", 0) == 0)
        words += std::string("-") + letter(what.substr(5));
      else if (what == "Fehler" || what == "kein Transponder im Feld")
        words += what.substr(0, 1) == "F" ? "F" : "N";
      else
        words += std::string("+") + letter(what);
    }
    said += (said.empty() ? "" : " ") + (words.empty() ? "." : words);
  }
  EXPECT_EQ(said, c.lines) << c.cycles;
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, LeaveRule,
    ::testing::Values(LeaveCase{"it comes, stays and leaves", false, "A A N N A", "+A . -A . +A"},
                      LeaveCase{"a damaged frame does not end the stay", false, "A F A F N", "+A . . . -A"},
                      LeaveCase{"another card: the first left, the other came", false, "A B A", "+A -A+B -B+A"},
                      LeaveCase{"nothing leaves before a card came", false, "N F A N", ". . +A -A"},
                      LeaveCase{"with --all, the line that it left first", true, "A A N N", "+A +A -AN N"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// What the field holds as the lines tell it, for the broker's presence.
TEST(CardInTheField, IsTheCardOfTheStayUnderWay) {
  CardLines lines(CardLineFormat{true, false, "", "/dev/ttyUSB0"});
  EXPECT_EQ(lines.CardInTheField(), "");
  lines.For(Outcome("Daten OK", "12 34 56 78 9A"));
  EXPECT_EQ(lines.CardInTheField(), "12 34 56 78 9A");
  lines.For(Outcome("Fehler"));
  EXPECT_EQ(lines.CardInTheField(), "12 34 56 78 9A") << "a damaged frame: the stay goes on";
  lines.For(Outcome("Daten OK", "0A 0B 0C 0D 0E"));
  EXPECT_EQ(lines.CardInTheField(), "0A 0B 0C 0D 0E");
  lines.For(Outcome("kein Transponder im Feld"));
  EXPECT_EQ(lines.CardInTheField(), "");
}

struct FormatCase {
  const char* what;
  CardLineFormat format;
  CycleOutcome outcome;
  std::string line;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.what; }

class LineFormat : public LocalZone, public ::testing::WithParamInterface<FormatCase> {};
using LeaveLine = LocalZone;

TEST_P(LineFormat, IsTheLineAScriptExpects) {
  const FormatCase& c = GetParam();
  CardLines lines(c.format);
  EXPECT_EQ(lines.For(c.outcome), c.line);
}

const std::string kStamp = "2026-12-21T10:15:30.123+01:00";

// U+FFFD in UTF-8, in place of a byte of the path that is no UTF-8
const std::string kReplaced = "\xef\xbf\xbd";

INSTANTIATE_TEST_SUITE_P(
    Formats, LineFormat,
    ::testing::Values(
        FormatCase{"plain card",
                   {false, false, "COM2", "/dev/ttyUSB0"},
                   Outcome("Daten OK", "12 34 56 78 9A"),
                   kStamp + " 12 34 56 78 9A\n"},
        FormatCase{"plain, a damaged frame with --all",
                   {false, true, "", "/dev/ttyUSB0"},
                   Outcome("Fehler"),
                   kStamp + " Fehler\n"},
        FormatCase{"plain, nothing with --all",
                   {false, true, "", "/dev/ttyUSB0"},
                   Outcome("kein Transponder im Feld"),
                   kStamp + " kein Transponder im Feld\n"},
        FormatCase{"JSON card from norq.ini's port",
                   {true, false, "COM2", "/dev/ttyUSB0"},
                   Outcome("Daten OK", "12 34 56 78 9A"),
                   "{\"time\": \"" + kStamp +
                       "\", \"data\": \"12 34 56 78 9A\", \"status\": \"Daten OK\", \"port\": \"COM2\", \"device\": "
                       "\"/dev/ttyUSB0\"}\n"},
        FormatCase{"JSON, nothing with --all and --device",
                   {true, true, "", "/dev/serial/by-id/usb-x"},
                   Outcome("kein Transponder im Feld"),
                   "{\"time\": \"" + kStamp +
                       "\", \"data\": null, \"status\": \"kein Transponder im Feld\", \"port\": null, \"device\": "
                       "\"/dev/serial/by-id/usb-x\"}\n"},
        FormatCase{"JSON, a path that needs escaping",
                   {true, false, "", "/tmp/a \"b\"\\\n\xff"},
                   Outcome("Daten OK", "00 00 00 00 00"),
                   "{\"time\": \"" + kStamp +
                       "\", \"data\": \"00 00 00 00 00\", \"status\": \"Daten OK\", \"port\": null, \"device\": "
                       "\"/tmp/a \\\"b\\\"\\\\\\n" +
                       kReplaced + "\"}\n"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(LeaveLine, IsTheLineAScriptExpectsInBothFormats) {
  CardLines plain(CardLineFormat{false, false, "", "/dev/ttyUSB0", true});
  plain.For(Outcome("Daten OK", "12 34 56 78 9A"));
  EXPECT_EQ(plain.For(Outcome("kein Transponder im Feld")), kStamp + " left 12 34 56 78 9A\n");
  CardLines json(CardLineFormat{true, false, "COM2", "/dev/ttyUSB0", true});
  json.For(Outcome("Daten OK", "12 34 56 78 9A"));
  EXPECT_EQ(json.For(Outcome("kein Transponder im Feld")),
            "{\"time\": \"" + kStamp +
                "\", \"left\": \"12 34 56 78 9A\", \"port\": \"COM2\", \"device\": \"/dev/ttyUSB0\"}\n");
}

struct StampCase {
  const char* zone;
  timespec at;
  std::string stamp;
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.zone << " " << c.at.tv_sec; }

class TimeStamp : public LocalZone, public ::testing::WithParamInterface<StampCase> {};

TEST_P(TimeStamp, IsLocalTimeWithMillisecondsAndOffset) {
  Use(GetParam().zone);
  EXPECT_EQ(shell::LocalTimeStamp(GetParam().at), GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, TimeStamp,
    ::testing::Values(StampCase{"CET-1CEST,M3.5.0,M10.5.0/3", kWinterMorning, kStamp},
                      // 2026-07-01T12:00:00Z, summer time
                      StampCase{"CET-1CEST,M3.5.0,M10.5.0/3", {1782907200, 0}, "2026-07-01T14:00:00.000+02:00"},
                      StampCase{"UTC0", kWinterMorning, "2026-12-21T09:15:30.123+00:00"},
                      StampCase{"IST-5:30", kWinterMorning, "2026-12-21T14:45:30.123+05:30"},
                      StampCase{"NST3:30NDT,M3.2.0,M11.1.0", kWinterMorning, "2026-12-21T05:45:30.123-03:30"},
                      // The last nanosecond before midnight stays in its second, its day and its year.
                      StampCase{"UTC0", {1798761599, 999999999}, "2026-12-31T23:59:59.999+00:00"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
