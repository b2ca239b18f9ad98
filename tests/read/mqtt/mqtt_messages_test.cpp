// The texts published: a card's message from its --json line and its
// freshness when it goes, the card on the reader, and the configurations
// for Home Assistant.

#include "read/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>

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
  int64_t nowMs;
  bool fresh;
};

void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.what; }

class Freshness : public ::testing::TestWithParam<FreshCase> {};

// "fresh" follows every key of the card, true within 5 s of its reading.
TEST_P(Freshness, IsMarkedAfterTheCardsKeys) {
  const FreshCase& c = GetParam();
  std::string marked;
  ASSERT_EQ(shell::MarkFreshness(c.message, c.nowMs, 5000, marked), 0);
  EXPECT_EQ(marked, c.message.substr(0, c.message.size() - 1) + ", \"fresh\": " + (c.fresh ? "true" : "false") + "}");
}

const std::string kCard = "{\"time\": \"2026-12-21T10:15:30.123+01:00\", \"data\": \"12 34 56 78 9A\", \"seq\": 7}";

INSTANTIATE_TEST_SUITE_P(Cards, Freshness,
                         ::testing::Values(FreshCase{"at once", kCard, kReadMs + 40, true},
                                           FreshCase{"after 5 s to the ms", kCard, kReadMs + 5000, true},
                                           FreshCase{"a ms later", kCard, kReadMs + 5001, false},
                                           FreshCase{"after an hour", kCard, kReadMs + 3600000, false},
                                           FreshCase{"with a clock set back meanwhile", kCard, kReadMs - 2000, true},
                                           FreshCase{"without a time", "{\"data\": \"12 34 56 78 9A\"}", kReadMs,
                                                     false},
                                           FreshCase{"with a time that is none", "{\"time\": 12}", kReadMs, false}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MqttMessages, FreshnessNeedsAJsonObject) {
  std::string marked;
  EXPECT_EQ(shell::MarkFreshness("12 34", kReadMs, 5000, marked), -1);
}

shell::MqttSettings Settings() {
  shell::MqttSettings settings;
  settings.name = "door1";
  settings.version = "1.0";
  return settings;
}

// Only a fresh card is a scan: a late one renders empty, which Home
// Assistant ignores; the device says what the USB adapter says it is.
TEST(MqttMessages, TheTagScannerTakesFreshCardsOnTheReadersDevice) {
  shell::MqttSettings settings = Settings();
  settings.manufacturer = "FTDI";
  settings.model = "FT232R USB UART";
  settings.serialNumber = "A50285BI";
  const nlohmann::json config =
      nlohmann::json::parse(shell::TagScannerConfig(settings, "site/door1/card"), nullptr, false);
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config["topic"], "site/door1/card");
  EXPECT_EQ(config["value_template"], "{{ value_json.data if value_json.fresh else '' }}");
  EXPECT_EQ(config["device"], nlohmann::json::parse(R"({"identifiers": ["norq-read_door1"], "name": "norq-read door1",
      "manufacturer": "FTDI", "model": "FT232R USB UART", "serial_number": "A50285BI", "sw_version": "1.0"})"));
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
