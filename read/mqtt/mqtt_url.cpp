/*
 * Splits the broker's URL into TLS, user, host, port and topic base, and checks that topics can be
 * made under a base. The parser cuts the scheme first, then the topic at the first "/", then the
 * user at the last "@", and what is left is host and port. Escapes are decoded after these cuts,
 * so a decoded "/" or "@" moves no boundary. The topic check runs on the decoded base and can also
 * be called on its own.
 */
#include "read/mqtt/mqtt_url.h"

#include <mosquitto.h>

#include <cctype>
#include <optional>

#include "common/option_table.h"

namespace shell {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded, so a user name can hold an "@" or a "/"; -1 for a
// broken escape or a NUL, which no MQTT string may hold.
int PercentDecode(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must lie within the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return -1;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return -1;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return 0;
}

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be. "%"
// is not accepted, so a host takes no escapes.
bool HostNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

int CheckTopicLevels(const std::string& topic, const std::string& what, std::string& error, bool quoted) {
  const std::string shown = quoted ? ": \"" + topic + "\"" : std::string();
  // What a broker would not take, refused here, where it can be said: a
  // topic of the broker's own ("$SYS/..."), whose cards it drops; one that
  // is no UTF-8, for which it closes the connection; one too long to go.
  if (!topic.empty() && topic[0] == '$') {
    error = what + " may not begin with \"$\", which marks the broker's own topics" + shown;
    return -1;
  }
  // Checked before the UTF-8 test, so the length is small enough for the int it is cast to there.
  if (topic.size() > kLongestTopicLevels) {
    error = what + " is longer than " + std::to_string(kLongestTopicLevels) + " bytes";
    return -1;
  }
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    error = what + " is no UTF-8 text, or holds a control character";
    return -1;
  }
  // Published under, never subscribed to: no wildcards; and no empty levels,
  // which a subscriber's pattern would not expect.
  bool levelEmpty = true;
  // levelEmpty is true at the start of a level until a character follows. In "a//b" the second "/"
  // finds it true and the loop stops with it still true; a leading "/", a trailing "/" and an
  // empty topic end the same way.
  for (char c : topic) {
    if (c == '+' || c == '#' || c == '\0') {
      error = what + " may not hold \"+\" or \"#\"" + shown;
      return -1;
    }
    if (c == '/' && levelEmpty) break;
    levelEmpty = c == '/';
  }
  if (levelEmpty) {
    error = what + " has an empty level" + shown;
    return -1;
  }
  return 0;
}

int ParseMqttUrl(const std::string& text, MqttUrl& url, std::string& error) {
  MqttUrl parsed;
  std::string rest;
  if (text.rfind("mqtt://", 0) == 0) {
    rest = text.substr(7);
  } else if (text.rfind("mqtts://", 0) == 0) {
    parsed.tls = true;
    rest = text.substr(8);
  } else {
    error = "the broker's URL begins with mqtt:// or mqtts://, not \"" + cli::ShownArgument(text) + "\"";
    return -1;
  }
  parsed.port = parsed.tls ? 8883 : 1883;

  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string base = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

  // The last "@" counts, so "a@b@host" gives the user "a@b". The topic is already cut off, so an
  // "@" in it is not taken for the user's end.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string user = authority.substr(0, at);
    authority.erase(0, at + 1);
    // Looked for before decoding: a user name that itself holds a colon can be written with %3A.
    if (user.find(':') != std::string::npos) {
      error = "no password in the broker's URL, where the process list shows it: give --mqtt-password-file FILE";
      return -1;
    }
    if (user.empty() || PercentDecode(user, parsed.user) != 0) {
      error = "the broker's URL has no user name before its \"@\", or a broken %-escape in it";
      return -1;
    }
  }

  std::optional<std::string> portText;  // given after a ":", perhaps empty
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos || close == 1) {
      error = "the broker's URL has an IPv6 address without its closing \"]\"";
      return -1;
    }
    parsed.host = authority.substr(1, close - 1);
    for (char c : parsed.host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        error = "the broker's URL has more than an IPv6 address between its \"[\" and \"]\"";
        return -1;
      }
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        error = "the broker's URL has more than a \":PORT\" after its address";
        return -1;
      }
      portText = after.substr(1);
    }
  } else {
    // The first ":" ends the host, so an IPv6 address without brackets does not get through: "::1"
    // leaves the host empty, and "fe80::1" leaves ":1" as the port.
    const size_t colon = authority.find(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
    for (char c : parsed.host)
      if (!HostNameCharacter(c)) {
        error = "the broker's host name holds a character other than letters, digits, \"-\", \".\" and \"_\"";
        return -1;
      }
  }
  if (parsed.host.empty()) {
    error = "the broker's URL names no host: mqtt://HOST[:PORT][/BASE]";
    return -1;
  }
  if (portText) {
    // Once a character is no digit or the value has passed 65535, port turns -1 and stays so,
    // which keeps a long row of digits from overflowing. An empty port stays 0 and is refused
    // below; the size limit also refuses padding such as "001883".
    long port = 0;
    for (char c : *portText)
      port = port >= 0 && port <= 65535 && std::isdigit(static_cast<unsigned char>(c)) ? port * 10 + (c - '0') : -1;
    if (port < 1 || port > 65535 || portText->size() > 5) {
      error = "the broker's port, after the host's \":\", is a number from 1 to 65535";
      return -1;
    }
    parsed.port = static_cast<int>(port);
  }

  // "site/" becomes "site", but "site//" keeps one "/" and fails as an empty level. A lone "/"
  // leaves no base at all, as if none were given.
  if (!base.empty() && base.back() == '/') base.pop_back();  // one trailing "/" is forgiven
  if (!base.empty()) {
    if (PercentDecode(base, parsed.base) != 0) {
      error = "the broker's URL has a broken %-escape in its topic";
      return -1;
    }
    if (CheckTopicLevels(parsed.base, "the topic in the broker's URL", error, false) != 0) return -1;
  }
  // Assigned after the last check, so a refused URL leaves the caller's url as it was.
  url = parsed;
  return 0;
}

}  // namespace shell
