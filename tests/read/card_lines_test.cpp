// What norq-read writes on standard output, without a line: which lines each
// format gives, the two formats, the time stamp. When a card comes and goes
// is the card's presence's (tests/transponder/card_presence_test.cpp).

#include "read/card_lines.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using shell::CardLineFormat;
using shell::CardLines;
using shell::CycleOutcome;

namespace {

// TZ for the length of a test: a POSIX rule needs no time-zone database.
class LocalZone : public ::testing::Test {
 protected:
  // TZ must be saved before Use overwrites it. The text is copied, because the pointer from getenv
  // may not survive a later setenv.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC. Summer time runs from the
    // last Sunday in March to the last Sunday in October, ending at 3:00.
    Use("CET-1CEST,M3.5.0,M10.5.0/3");
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    // Changing the variable alone is not enough: localtime_r need not look at TZ again, so tzset
    // makes the C library take up the restored zone.
    tzset();
  }
  static void Use(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which TearDown must tell from a TZ set to an empty string.
  std::optional<std::string> saved_;
};

// 2026-12-21T09:15:30.123456789Z
constexpr timespec kWinterMorning = {1797844530, 123456789};

// The fixed time makes the expected stamps constants. The data stay empty for cycles that read no
// card.
CycleOutcome Outcome(const std::string& status, const std::string& data = {}) { return {status, data, kWinterMorning}; }

// Which lines each format gives: without --all a line for a card that came
// and none for a poll, with --all a line for every poll instead; a line for a
// card that left only with --left.
TEST(CardLines, EachFormatGivesItsLines) {
  struct Case {
    const char* what;
    bool everyCycle, leaveLines;
    bool poll, came, left;
  };
  const Case cases[] = {
      {"plain", false, false, false, true, false},
      {"--left", false, true, false, true, true},
      {"--all", true, false, true, false, false},
      {"--all --left", true, true, true, false, true},
  };
  for (const Case& c : cases) {
    const CardLines lines(CardLineFormat{false, c.everyCycle, "", "/dev/ttyUSB0", c.leaveLines});
    EXPECT_EQ(!lines.Poll(Outcome("kein Transponder im Feld")).empty(), c.poll) << c.what;
    EXPECT_EQ(!lines.Poll(Outcome("Daten OK", "12 34 56 78 9A")).empty(), c.poll) << c.what;
    EXPECT_EQ(!lines.Came(Outcome("Daten OK", "12 34 56 78 9A")).empty(), c.came) << c.what;
    EXPECT_EQ(!lines.Left("12 34 56 78 9A", kWinterMorning).empty(), c.left) << c.what;
  }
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
  const CardLines lines(c.format);
  EXPECT_EQ(c.format.everyCycle ? lines.Poll(c.outcome) : lines.Came(c.outcome), c.line);
}

// kWinterMorning in the fixture's zone: 09:15:30 UTC plus one hour, with 123456789 ns cut to .123.
const std::string kStamp = "2026-12-21T10:15:30.123+01:00";

// U+FFFD in UTF-8, in place of a byte of the path that is no UTF-8
const std::string kReplaced = "\xef\xbf\xbd";

// Plain lines leave out port and device. In JSON an empty port and missing data become null, not
// empty strings. In the last case the quotes, the backslash and the newline are escaped, and the
// byte 0xFF, which UTF-8 does not use, is replaced.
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
  const CardLines plain(CardLineFormat{false, false, "", "/dev/ttyUSB0", true});
  EXPECT_EQ(plain.Left("12 34 56 78 9A", kWinterMorning), kStamp + " left 12 34 56 78 9A\n");
  const CardLines json(CardLineFormat{true, false, "COM2", "/dev/ttyUSB0", true});
  EXPECT_EQ(json.Left("12 34 56 78 9A", kWinterMorning),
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
  // Overrides the zone from SetUp. The saved value is untouched, so TearDown still restores the
  // caller's TZ.
  Use(GetParam().zone);
  EXPECT_EQ(shell::LocalTimeStamp(GetParam().at), GetParam().stamp);
}

// Half-hour zones check the minutes of the offset on both sides of UTC: 09:15 plus 5:30 is 14:45,
// and 09:15 less 3:30 is 05:45, written -03:30. In the last case 999999999 ns must be cut to .999,
// as rounding would carry into the next year.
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
