// The texts published: a card's message from its --json line and its
// freshness when it goes, the card on the reader, the reader's health, and
// the configurations for Home Assistant, judged by its schema.

#include "read/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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

// Every figure in its place, nulls where there is nothing to say.
TEST(MqttMessages, TheHealthIsItsFiguresInAFixedOrder) {
  shell::HealthFigures figures;
  figures.time = "2026-12-21T10:15:30.123+01:00";
  figures.reader = "door1";
  figures.version = "1.1";
  figures.uptimeS = 3600;
  figures.periodS = 60;
  figures.framesGood = 200;
  figures.framesDamaged = 100;
  figures.burstsUnframed = 7;
  figures.stays = 12;
  figures.spoolWaiting = 3;
  figures.oldestWaitingS = 95;
  figures.reconnects = 2;
  figures.lastError = "the connection was closed";
  EXPECT_EQ(shell::HealthMessage(figures),
            R"({"time": "2026-12-21T10:15:30.123+01:00", "reader": "door1", "uptime_s": 3600, "version": "1.1", )"
            R"("period_s": 60, "frames_good": 200, "frames_damaged": 100, "bursts_unframed": 7, "read_quality": 66.6, )"
            R"("stays": 12, "spool_waiting": 3, "oldest_waiting_s": 95, "reconnects": 2, )"
            R"("last_error": "the connection was closed"})");
  const nlohmann::json none = nlohmann::json::parse(shell::HealthMessage({}));
  EXPECT_TRUE(none["time"].is_null());
  EXPECT_TRUE(none["read_quality"].is_null()) << "no frames: no quality";
  EXPECT_EQ(none["oldest_waiting_s"], 0) << "nothing waits";
  EXPECT_TRUE(none["last_error"].is_null());
  figures.oldestWaitingS.reset();
  EXPECT_TRUE(nlohmann::json::parse(shell::HealthMessage(figures))["oldest_waiting_s"].is_null())
      << "the oldest card's time cannot be told";
}

// Good frames as a percent of all frames, cut to a tenth: 100 only when
// none was damaged.
TEST(MqttMessages, ReadQualityIsCutToATenth) {
  const struct {
    uint64_t good, damaged;
    std::optional<double> quality;
  } cases[] = {{0, 0, std::nullopt}, {2, 1, 66.6}, {1, 2, 33.3}, {1, 0, 100}, {9999, 1, 99.9}, {0, 5, 0}, {1, 1, 50}};
  for (const auto& c : cases)
    EXPECT_EQ(shell::ReadQuality(c.good, c.damaged), c.quality) << c.good << " good, " << c.damaged << " damaged";
}

// What the schema script said of a configuration: its status, its lines,
// and with cases what the configuration makes of them.
struct Judged {
  int status = -1;
  std::string said;
  nlohmann::json made;
};

Judged JudgeByHomeAssistant(const std::string& component, const std::string& config,
                            const nlohmann::json& cases = nullptr) {
  TempDir work;
  Judged judged;
  std::vector<std::string> args = {NORQ_HA_DISCOVERY_SCHEMA, component, work.Path() + "/config.json"};
  EXPECT_EQ(testing_support::WriteFile(args.back(), config), 0);
  if (!cases.is_null()) {
    args.push_back(work.Path() + "/cases.json");
    EXPECT_EQ(testing_support::WriteFile(args.back(), cases.dump()), 0);
  }
  linekit::SimProcess python;
  if (python.Start("/usr/bin/python3", args) != 0) return judged;
  judged.status = python.WaitExit(20000);
  judged.said = python.StderrText();
  judged.made = nlohmann::json::parse(python.StdoutText(), nullptr, false);
  return judged;
}

shell::MqttSettings UsbSettings() {
  shell::MqttSettings settings = Settings();
  settings.manufacturer = "FTDI";
  settings.model = "FT232R USB UART";
  settings.serialNumber = "A50285BI";
  return settings;
}

// Every configuration the discovery publishes, as Home Assistant's MQTT
// integration judges a discovered one: the tag scanner, the connectivity
// sensor and the health's three, for a USB adapter and a device that says
// nothing of itself.
TEST(MqttMessages, EveryDiscoveryConfigPassesHomeAssistantsSchema) {
  for (const shell::MqttSettings& settings : {Settings(), UsbSettings()}) {
    std::vector<std::pair<std::string, std::string>> configs = {
        {"tag", shell::TagScannerConfig(settings, "site/door1/card")},
        {"binary_sensor", shell::ConnectivityConfig(settings, "site/door1/status")}};
    const std::vector<shell::HealthSensor> sensors =
        shell::HealthSensorConfigs(settings, "site/door1/health", "site/door1/status");
    ASSERT_EQ(sensors.size(), 3u);
    for (const shell::HealthSensor& sensor : sensors) configs.emplace_back("sensor", sensor.config);
    for (const auto& [component, config] : configs) {
      const Judged judged = JudgeByHomeAssistant(component, config);
      if (judged.status == 77) GTEST_SKIP() << judged.said;
      EXPECT_EQ(judged.status, 0) << judged.said << config;
    }
  }
}

// The schema is a judge that can refuse: what Home Assistant would refuse,
// or drop without a word, it refuses.
TEST(MqttMessages, TheSchemaRefusesWhatHomeAssistantWouldNot) {
  const std::string good = shell::HealthSensorConfigs(Settings(), "site/door1/health", "site/door1/status")[0].config;
  const auto changed = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(good);
    change(config);
    return config.dump();
  };
  const std::pair<const char*, std::string> refused[] = {
      {"a sensor of the category config", changed([](auto& c) { c["entity_category"] = "config"; })},
      {"no state topic", changed([](auto& c) { c.erase("state_topic"); })},
      {"a key misspelt, which Home Assistant drops", changed([](auto& c) { c["unit_of_measurment"] = "%"; })},
      {"a device without an identifier", changed([](auto& c) { c["device"].erase("identifiers"); })},
      {"a duration in a unit of none", changed([](auto& c) {
         c["device_class"] = "duration";
         c["unit_of_measurement"] = "seconds";
       })},
      {"a state class of none", changed([](auto& c) { c["state_class"] = "gauge"; })},
      {"a template that does not compile", changed([](auto& c) { c["value_template"] = "{{ value_json.x "; })},
      {"a wildcard in the state topic", changed([](auto& c) { c["state_topic"] = "site/+x/health"; })},
  };
  for (const auto& [what, config] : refused) {
    const Judged judged = JudgeByHomeAssistant("sensor", config);
    if (judged.status == 77) GTEST_SKIP() << judged.said;
    EXPECT_EQ(judged.status, 1) << what << ": " << config;
    EXPECT_NE(judged.said.find("refused"), std::string::npos) << what << ": " << judged.said;
  }
}

// The health's sensors on Home Assistant: each shows its key of the
// message, read quality unknown while no frame came; each is there while
// the reader runs, its device away too, and not once it has ended.
TEST(MqttMessages, TheHealthSensorsShowTheirKeysWhileTheReaderRuns) {
  shell::HealthFigures figures;
  figures.uptimeS = 3600;
  figures.framesGood = 2;
  figures.framesDamaged = 1;
  figures.spoolWaiting = 3;
  const std::string busy = shell::HealthMessage(figures);
  figures.framesGood = figures.framesDamaged = 0;
  figures.spoolWaiting = 0;
  const std::string idle = shell::HealthMessage(figures);
  const nlohmann::json cases = {{"state", {busy, idle}}, {"availability", {"online", "gone", "offline"}}};
  const std::vector<shell::HealthSensor> sensors =
      shell::HealthSensorConfigs(Settings(), "site/door1/health", "site/door1/status");
  const std::map<std::string, std::vector<std::string>> shown = {
      {"read_quality", {"66.6", "unknown"}}, {"cards_waiting", {"3", "0"}}, {"uptime", {"3600", "3600"}}};
  for (const shell::HealthSensor& sensor : sensors) {
    SCOPED_TRACE(sensor.id);
    const nlohmann::json config = nlohmann::json::parse(sensor.config);
    EXPECT_EQ(config["entity_category"], "diagnostic");
    EXPECT_EQ(config["state_topic"], "site/door1/health");
    EXPECT_EQ(config["unique_id"], "norq-read_door1_" + sensor.id);
    EXPECT_EQ(config["device"], nlohmann::json::parse(shell::ConnectivityConfig(Settings(), "x"))["device"])
        << "the reader's one device";
    const Judged judged = JudgeByHomeAssistant("sensor", sensor.config, cases);
    if (judged.status == 77) GTEST_SKIP() << judged.said;
    ASSERT_EQ(judged.status, 0) << judged.said;
    ASSERT_TRUE(shown.count(sensor.id)) << "a sensor of its own";
    EXPECT_EQ(judged.made["state"], shown.at(sensor.id));
    EXPECT_EQ(judged.made["availability"], (std::vector<std::string>{"online", "online", "offline"}));
  }
  EXPECT_EQ(nlohmann::json::parse(sensors[0].config)["unit_of_measurement"], "%");
}

}  // namespace
