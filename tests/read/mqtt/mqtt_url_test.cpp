// The broker's URL as norq-read reads it from --mqtt.

#include "read/mqtt/mqtt_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// A table of URLs is run through shell::ParseMqttUrl, each row giving either the parts expected or
// a piece of the reason for refusal. One parameterised test body serves every row and branches on
// ok, so a row fills in only the half that applies to it. A separate test builds its long URLs at
// run time to probe the limit on the topic's first levels.
struct UrlCase {
  const char* text;
  bool ok;
  shell::MqttUrl url;  // when ok
  const char* said;    // part of the reason, when not
};

// GoogleTest finds this by its name and argument type, and a failing row is then shown by its URL
// rather than as the raw bytes of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.text; }

class MqttUrlText : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MqttUrlText, ReadsOrSaysWhy) {
  const UrlCase& c = GetParam();
  shell::MqttUrl url;
  std::string error;
  ASSERT_EQ(shell::ParseMqttUrl(c.text, url, error), c.ok ? 0 : -1) << error;
  if (!c.ok) {
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    // Rows that hide a password in a refused URL spell it PW in capitals, so one search serves
    // them all; a new row of that kind has to do the same.
    EXPECT_EQ(error.find("PW"), std::string::npos) << "the password shown: " << error;
    // A refused URL leaves no promise about the parts, so they are compared only for accepted
    // ones.
    return;
  }
  EXPECT_EQ(url.tls, c.url.tls);
  EXPECT_EQ(url.user, c.url.user);
  EXPECT_EQ(url.host, c.url.host);
  EXPECT_EQ(url.port, c.url.port);
  EXPECT_EQ(url.base, c.url.base);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MqttUrlText,
    ::testing::Values(
        UrlCase{"mqtt://broker", true, {false, "", "broker", 1883, ""}, ""},
        UrlCase{"mqtts://broker", true, {true, "", "broker", 8883, ""}, ""},
        UrlCase{
            "mqtt://door@broker.site:1884/site/door1/", true, {false, "door", "broker.site", 1884, "site/door1"}, ""},
        UrlCase{"mqtt://a%40b@10.0.0.1/x", true, {false, "a@b", "10.0.0.1", 1883, "x"}, ""},
        // The host follows the last "@": a tenant's user name may hold one unescaped.
        UrlCase{"mqtt://user@tenant@broker:1884/x", true, {false, "user@tenant", "broker", 1884, "x"}, ""},
        UrlCase{"mqtts://[fd00::1]:8884/x", true, {true, "", "fd00::1", 8884, "x"}, ""},
        UrlCase{"mqtt://broker/", true, {false, "", "broker", 1883, ""}, ""},
        UrlCase{"http://broker", false, {}, "begins with mqtt://"},
        UrlCase{"mqtt://door:pw@broker", false, {}, "--mqtt-password-file"},
        UrlCase{"mqtt://@broker", false, {}, "no user name"}, UrlCase{"mqtt://a%4@broker", false, {}, "%-escape"},
        UrlCase{"mqtt://", false, {}, "no host"}, UrlCase{"mqtt://:1883", false, {}, "no host"},
        UrlCase{"mqtt://bro ker", false, {}, "host name"}, UrlCase{"mqtt://broker:", false, {}, "1 to 65535"},
        UrlCase{"mqtt://broker:0", false, {}, "1 to 65535"}, UrlCase{"mqtt://broker:65536", false, {}, "1 to 65535"},
        UrlCase{"mqtt://broker:12a", false, {}, "1 to 65535"}, UrlCase{"mqtt://[fd00::1", false, {}, "closing"},
        UrlCase{"mqtt://[fd00::1]x", false, {}, "after its address"},
        UrlCase{"mqtt://broker/site/+", false, {}, "may not hold"},
        UrlCase{"mqtt://broker/site/#", false, {}, "may not hold"},
        UrlCase{"mqtt://broker/site//door", false, {}, "empty level"},
        UrlCase{"mqtt://broker//site", false, {}, "empty level"}, UrlCase{"mqtt://broker/a%00b", false, {}, "%-escape"},
        // A password typed where it does not go is never shown.
        UrlCase{"mqtt:/door:PW@broker", false, {}, "not \"mqtt:/...\""},
        UrlCase{"http://door:PW@broker", false, {}, "not \"http://...\""},
        UrlCase{"mqtt://door:PW/site", false, {}, "1 to 65535"},
        UrlCase{"mqtt://door:1883/x:P#W@broker", false, {}, "may not hold"},
        UrlCase{"mqtt://door:1883/x:PW@broker//y", false, {}, "empty level"},
        UrlCase{"mqtt://[::1]PW", false, {}, "after its address"}, UrlCase{"mqtt://[PW]", false, {}, "IPv6 address"},
        UrlCase{"mqtt://do!PW", false, {}, "host name"},
        // What a broker would drop, or close the connection for, or not take.
        UrlCase{"mqtt://broker/$SYS/x", false, {}, "may not begin with \"$\""},
        UrlCase{"mqtt://broker/site/%FF", false, {}, "no UTF-8"},
        UrlCase{"mqtt://broker/site/%01", false, {}, "control character"},
        UrlCase{"mqtt://broker/site/t%C3%BCr", true, {false, "", "broker", 1883, "site/t\xc3\xbcr"}, ""}));

// The longest first levels are taken, one byte more is not: 70 000 bytes
// would be refused by libmosquitto at every card, which then all wait.
TEST(MqttUrlText, FirstLevelsUpToTheirLongestAreTaken) {
  shell::MqttUrl url;
  std::string error;
  // The length comes from the parser's own constant, while the message checked below spells out
  // 65400, so changing the constant means changing that text too.
  const std::string longest(shell::kLongestTopicLevels, 'a');
  EXPECT_EQ(shell::ParseMqttUrl("mqtt://broker/" + longest, url, error), 0) << error;
  EXPECT_EQ(shell::ParseMqttUrl("mqtt://broker/" + longest + "a", url, error), -1);
  EXPECT_NE(error.find("is longer than 65400 bytes"), std::string::npos) << error;
  EXPECT_EQ(shell::ParseMqttUrl("mqtt://broker/" + std::string(70000, 'a'), url, error), -1);
}

}  // namespace
