// The texts published: a card's message from its --json line, and the tag
// scanner's configuration for Home Assistant.

#include "read/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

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
