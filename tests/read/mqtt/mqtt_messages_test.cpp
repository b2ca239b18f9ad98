// The texts published: a card's message from its --json line and its
// freshness when it goes, the card on the reader, and the configurations
// for Home Assistant.

#include "read/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"

using linekit::TempDir;

namespace {

TEST(MqttMessages, ACardIsItsJsonLineWithReaderAndSeqAfter) {
  std::string message;
  ASSERT_EQ(shell::CardMessage("{\"time\": \"2026-12-21T10:15:30.123+01:00\", \"data\": \"12 34 56 78 9A\", "
                               "\"status\": \"Daten OK\", \"port\": null, \"device\": \"/dev/t\\u00fcr\"}\n",
                               "door1", 18446744073709551615u, message),
            0);
  EXPECT_EQ(message,
            "{\"time\": \"2026-12-21T10:15:30.123+01:00\", \"data\": \"12 34 56 78 9A\", \"status\": \"Daten OK\", "
            "\"port\": null, \"device\": \"/dev/t\xc3\xbcr\", \"reader\": \"door1\", \"seq\": 18446744073709551615}");
  EXPECT_EQ(shell::CardMessage("not json", "door1", 1, message), -1);
  EXPECT_EQ(shell::CardMessage("[1, 2]", "door1", 1, message), -1);
}

// What a spool's file must hold to be published: a card's message as
// CardMessage makes it, of the file's number.
TEST(MqttMessages, ACardMessageIsKnownByItsKeysTheirKindsAndItsNumber) {
  std::string card;
  ASSERT_EQ(shell::CardMessage("{\"time\": \"2026-12-21T10:15:30.123+01:00\", \"data\": null, \"status\": "
                               "\"kein Transponder im Feld\", \"port\": \"COM2\", \"device\": \"/dev/ttyS1\"}",
                               "door1", 42, card),
            0);
  EXPECT_TRUE(shell::IsCardMessage(42, card)) << card;
  const std::string head = R"({"time": "t", "data": "12 34 56 78 9A", "status": "Daten OK", "port": null, )";
  const std::pair<const char*, std::string> refused[] = {
      {"another number", card.substr(0, card.rfind("42")) + "43}"},
      {"no JSON", "time=t data=12"},
      {"no object", "[1, 2]"},
      {"a key missing", head + R"("device": "/dev/x", "seq": 42})"},
      {"a key more", head + R"("device": "/dev/x", "reader": "door1", "seq": 42, "x": 1})"},
      {"keys in another order", head + R"("reader": "door1", "device": "/dev/x", "seq": 42})"},
      {"data of another kind", R"({"time": "t", "data": 7, "status": "s", "port": null, "device": "/dev/x", )"
                               R"("reader": "door1", "seq": 42})"},
      {"no reader's name", head + R"("device": "/dev/x", "reader": "../x", "seq": 42})"},
      {"a negative number", head + R"("device": "/dev/x", "reader": "door1", "seq": -42})"},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(shell::IsCardMessage(42, text)) << what << ": " << text;
}

TEST(MqttMessages, TheCardOnTheReaderIsItsJsonLineWithTheReader) {
  std::string message;
  ASSERT_EQ(shell::PresenceMessage("{\"time\": \"2026-12-21T10:15:30.123+01:00\", \"data\": \"12 34 56 78 9A\"}",
                                   "door1", message),
            0);
  EXPECT_EQ(message,
            "{\"time\": \"2026-12-21T10:15:30.123+01:00\", \"data\": \"12 34 56 78 9A\", \"reader\": \"door1\"}");
  EXPECT_EQ(shell::PresenceMessage("12 34", "door1", message), -1);
}

// 2026-12-21T09:15:30.123Z, ms since the epoch.
constexpr int64_t kReadMs = 1797844530123;

struct StampCase {
  const char* text;
  int64_t epochMs;  // -1: no time stamp
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.text; }

class TimeStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeStamp, IsReadWithItsOffset) {
  int64_t epochMs = 0;
  const int status = shell::ParseTimeStamp(GetParam().text, epochMs);
  if (GetParam().epochMs < 0) {
    EXPECT_EQ(status, -1) << epochMs;
    return;
  }
  ASSERT_EQ(status, 0);
  EXPECT_EQ(epochMs, GetParam().epochMs);
}

INSTANTIATE_TEST_SUITE_P(Stamps, TimeStamp,
                         ::testing::Values(StampCase{"2026-12-21T10:15:30.123+01:00", kReadMs},
                                           StampCase{"2026-12-21T09:15:30.123+00:00", kReadMs},
                                           StampCase{"2026-12-21T03:45:30.123-05:30", kReadMs},
                                           StampCase{"2026-12-21T10:15:30.123+01:00x", -1},
                                           StampCase{"2026-12-21T10:15:30+01:00", -1},
                                           StampCase{"2026-12-21 10:15:30.123+01:00", -1},
                                           StampCase{"2026-12-21T10:15:30.123Z", -1}, StampCase{"", -1}),
                         [](const auto& info) { return "Stamp" + std::to_string(info.index); });

struct FreshCase {
  const char* what;
  std::string message;
  shell::HandOver handOver;
  bool fresh;
};

void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.what; }

class Freshness : public ::testing::TestWithParam<FreshCase> {};

// "fresh" follows every key of the card, true within 5 s of its reading:
// on the read clock for a card of this run, whatever the time is set to;
// by its time for a card of an earlier run. Never for a card dated more
// than a second ahead of the clock.
TEST_P(Freshness, IsMarkedAfterTheCardsKeys) {
  const FreshCase& c = GetParam();
  std::string marked;
  ASSERT_EQ(shell::MarkFreshness(c.message, c.handOver, 5000, marked), 0);
  EXPECT_EQ(marked, c.message.substr(0, c.message.size() - 1) + ", \"fresh\": " + (c.fresh ? "true" : "false") + "}");
}

const std::string kCard = "{\"time\": \"2026-12-21T10:15:30.123+01:00\", \"data\": \"12 34 56 78 9A\", \"seq\": 7}";
constexpr int64_t kHour = 3600000;

INSTANTIATE_TEST_SUITE_P(
    Cards, Freshness,
    ::testing::Values(
        FreshCase{"of an earlier run, at once", kCard, {kReadMs + 40, std::nullopt}, true},
        FreshCase{"of an earlier run, after 5 s to the ms", kCard, {kReadMs + 5000, std::nullopt}, true},
        FreshCase{"of an earlier run, a ms later", kCard, {kReadMs + 5001, std::nullopt}, false},
        FreshCase{"of an earlier run, after an hour", kCard, {kReadMs + kHour, std::nullopt}, false},
        FreshCase{"dated a second ahead of the clock", kCard, {kReadMs - 1000, std::nullopt}, true},
        FreshCase{"dated more than a second ahead", kCard, {kReadMs - 1001, std::nullopt}, false},
        FreshCase{"of this run, read 5 s before to the ms", kCard, {kReadMs + 40, 5000}, true},
        FreshCase{"of this run, read 5001 ms before with the clock set back since", kCard, {kReadMs + 40, 5001}, false},
        FreshCase{"of this run, the clock set on an hour since", kCard, {kReadMs + kHour, 40}, true},
        FreshCase{"of this run, the clock set back an hour since", kCard, {kReadMs - kHour, 40}, false},
        FreshCase{"of this run, read 1001 ms after the hand-over", kCard, {kReadMs + 40, -1001}, false},
        FreshCase{"without a time", "{\"data\": \"12 34 56 78 9A\"}", {kReadMs, 0}, false},
        FreshCase{"with a time that is none", "{\"time\": 12}", {kReadMs, std::nullopt}, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MqttMessages, FreshnessNeedsAJsonObject) {
  std::string marked;
  EXPECT_EQ(shell::MarkFreshness("12 34", {kReadMs, std::nullopt}, 5000, marked), -1);
}

shell::MqttSettings Settings() {
  shell::MqttSettings settings;
  settings.name = "door1";
  settings.version = "1.0";
  return settings;
}

// The tag scanner on the card topic; the device says what the USB adapter
// says it is. What its template renders: below.
TEST(MqttMessages, TheTagScannerIsOnTheCardTopicOnTheReadersDevice) {
  shell::MqttSettings settings = Settings();
  settings.manufacturer = "FTDI";
  settings.model = "FT232R USB UART";
  settings.serialNumber = "A50285BI";
  const nlohmann::json config =
      nlohmann::json::parse(shell::TagScannerConfig(settings, "site/door1/card"), nullptr, false);
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config["topic"], "site/door1/card");
  EXPECT_EQ(config["device"], nlohmann::json::parse(R"({"identifiers": ["norq-read_door1"], "name": "norq-read door1",
      "manufacturer": "FTDI", "model": "FT232R USB UART", "serial_number": "A50285BI", "sw_version": "1.0"})"));
}

// Only a card on time is a scan: fresh when it was handed over, and by Home
// Assistant's clock when it comes no older than the fresh window and 1 s
// for the clocks' skew, and no more than 1 s ahead. Anything else renders
// empty, which Home Assistant ignores. Rendered by Jinja2 as Home Assistant
// renders it, its now() at the message's coming.
TEST(MqttMessages, TheTagScannerRendersOnlyACardOnTimeByHomeAssistantsClock) {
  struct Case {
    const char* what;
    int64_t freshMs;
    std::string payload;
    int64_t nowMs;  // Home Assistant's clock
    std::string rendered;
  };
  const std::string fresh =
      R"({"time": "2026-12-21T10:15:30.123+01:00", "data": "12 34 56 78 9A", "seq": 7, "fresh": true})";
  const std::string late = fresh.substr(0, fresh.rfind("true")) + "false}";
  const std::string timeless = R"({"time": "12", "data": "12 34 56 78 9A", "seq": 7, "fresh": true})";
  const Case cases[] = {
      {"at once", 5000, fresh, kReadMs + 40, "12 34 56 78 9A"},
      {"after the window and the skew", 5000, fresh, kReadMs + 6000, "12 34 56 78 9A"},
      {"later than that", 5000, fresh, kReadMs + 6100, ""},
      {"handed over in time, held up 10 s on the way", 5000, fresh, kReadMs + 10000, ""},
      {"1 s ahead of Home Assistant's clock", 5000, fresh, kReadMs - 1000, "12 34 56 78 9A"},
      {"more than that", 5000, fresh, kReadMs - 1100, ""},
      {"late when handed over", 5000, late, kReadMs + 40, ""},
      {"with a time that is none", 5000, timeless, kReadMs + 40, ""},
      {"within a window of 30 s and the skew", 30000, fresh, kReadMs + 31000, "12 34 56 78 9A"},
      {"after a window of 30 s and the skew", 30000, fresh, kReadMs + 31100, ""},
      {"within a window of 1.5 s and the skew", 1500, fresh, kReadMs + 2500, "12 34 56 78 9A"},
      {"after a window of 1.5 s and the skew", 1500, fresh, kReadMs + 2600, ""},
  };
  TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shell::MqttSettings settings = Settings();
    settings.freshMs = c.freshMs;
    const std::string config = shell::TagScannerConfig(settings, "site/door1/card");
    const nlohmann::json payloads = {{{"payload", c.payload}, {"now", static_cast<double>(c.nowMs) / 1000}}};
    ASSERT_EQ(testing_support::WriteFile(work.Path() + "/config.json", config), 0);
    ASSERT_EQ(testing_support::WriteFile(work.Path() + "/cases.json", payloads.dump()), 0);
    linekit::SimProcess python;
    ASSERT_EQ(python.Start("/usr/bin/python3",
                           {NORQ_TAG_SCANNER_TEMPLATE, work.Path() + "/config.json", work.Path() + "/cases.json"}),
              0);
    const int status = python.WaitExit(20000);
    if (status == 77) GTEST_SKIP() << python.StderrText();
    ASSERT_EQ(status, 0) << python.StderrText() << config;
    const nlohmann::json rendered = nlohmann::json::parse(python.StdoutText(), nullptr, false);
    ASSERT_TRUE(rendered.is_array() && rendered.size() == 1) << python.StdoutText();
    EXPECT_EQ(rendered[0], c.rendered) << nlohmann::json::parse(config)["value_template"];
  }
}

// On while "online"; "gone" (the device away) and "offline" are both off.
TEST(MqttMessages, TheConnectivitySensorIsOnlyOnWhileOnline) {
  const nlohmann::json config =
      nlohmann::json::parse(shell::ConnectivityConfig(Settings(), "site/door1/status"), nullptr, false);
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config["state_topic"], "site/door1/status");
  EXPECT_EQ(config["device_class"], "connectivity");
  EXPECT_EQ(config["unique_id"], "norq-read_door1_status");
  EXPECT_EQ(config["value_template"], "{{ 'ON' if value == 'online' else 'OFF' }}");
  // Without a USB adapter's word (a pseudo-terminal): this program, no serial number.
  EXPECT_EQ(config["device"], nlohmann::json::parse(R"({"identifiers": ["norq-read_door1"], "name": "norq-read door1",
      "manufacturer": "norq-demo", "model": "norq-read", "sw_version": "1.0"})"));
}

}  // namespace
