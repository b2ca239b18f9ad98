// The texts published: a card's message from its --json line, and the tag
// scanner's configuration for Home Assistant.

#include "read/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

TEST(MqttMessages, TheTagScannerConfigNamesTheTopicTheDataAndTheDevice) {
  const nlohmann::json config =
      nlohmann::json::parse(shell::TagScannerConfig("site/door1/card", "door1", "1.0"), nullptr, false);
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config["topic"], "site/door1/card");
  EXPECT_EQ(config["value_template"], "{{ value_json.data }}");
  EXPECT_EQ(config["device"]["identifiers"], nlohmann::json::array({"norq-read_door1"}));
  EXPECT_EQ(config["device"]["model"], "norq-read");
  EXPECT_EQ(config["device"]["name"], "norq-read door1");
  EXPECT_EQ(config["device"]["sw_version"], "1.0");
}

}  // namespace
