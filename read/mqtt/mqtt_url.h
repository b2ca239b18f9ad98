#pragma once

#include <cstddef>
#include <string>

// Where norq-read sends its cards: mqtt://[USER@]HOST[:PORT][/BASE] or mqtts://.
namespace shell {

struct MqttUrl {
  bool tls = false;  // mqtts://
  std::string user;  // empty: no user name
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  int port = 0;      // 1883, or 8883 for mqtts://, when the URL names none
  std::string base;  // the topics' first levels, "site/door1"; empty: norq/NAME
};

// Reads text into url. 0, or -1 with a one-line reason in error. A password
// in the URL is refused: it would be seen in the process list and the unit's
// files, so it comes from a file of its own. The reason quotes nothing of
// the URL past its scheme: a URL that is not one may hold a password where
// its user name, port or topic would go.
int ParseMqttUrl(const std::string& text, MqttUrl& url, std::string& error);

// The longest first levels: what the longest topic made under them adds
// (".../binary_sensor/NAME/status/config") still fits MQTT's 65535 bytes.
constexpr size_t kLongestTopicLevels = 65400;

// A topic's first levels that topics are made under ("site/door1"): 0, or
// -1 with "WHAT may not hold ..." in error, quoting the topic when quoted.
// Refused too: a "$" first, no UTF-8 or a control character, more than
// kLongestTopicLevels bytes.
int CheckTopicLevels(const std::string& topic, const std::string& what, std::string& error, bool quoted = true);

}  // namespace shell
