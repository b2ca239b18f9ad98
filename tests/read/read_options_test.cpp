// norq-read's command line, read by the one option table.

#include "read/read_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_files.h"

namespace {

// What one parse leaves behind: the status and the text of both streams come from the Captured
// base, and the options are those HandleReadCommandLine filled in. The tests read the options only
// when the status is kRunReader.
struct Answer : testing_support::Captured {
  shell::ReadOptions options;
};

Answer HandleArguments(const std::vector<std::string>& args) {
  // The program's name takes argv[0], so the arguments under test start at index 1. The pointers
  // borrow from the strings in args, which outlive the call.
  std::vector<const char*> argv = {"norq-read"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  Answer answer;
  // The lambda writes answer.options while the capture runs, and its return value becomes the
  // status. Assigning through the base reference then replaces only the Captured part. A whole
  // Answer built from the result would lose the options just parsed.
  static_cast<testing_support::Captured&>(answer) =
      testing_support::CaptureStreams([&](std::FILE* out, std::FILE* err) {
        return shell::HandleReadCommandLine(static_cast<int>(argv.size()), argv.data(), answer.options, out, err);
      });
  return answer;
}

struct Case {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::string said;                 // on stdout for status 0, on stderr for status 2
  // Cases that end with status 0 or 2 leave this out, since RunsOrAnswers compares options only
  // for kRunReader.
  shell::ReadOptions options = {};  // for a run
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be shown as raw bytes instead of its description.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Builds the expected options for a run. Fields not set here keep their defaults, and
// RunsOrAnswers doesn't compare them.
shell::ReadOptions Reading(std::string device, bool json, bool all, long count, bool left = false) {
  shell::ReadOptions options;
  options.device = std::move(device);
  options.json = json;
  options.everyCycle = all;
  options.count = count;
  options.leaveLines = left;
  return options;
}

class ReadCommandLine : public ::testing::TestWithParam<Case> {};

// The expected status picks the checks. A run must be silent and yield the five options; an answer
// must put its text on the one right stream and nothing on the other.
TEST_P(ReadCommandLine, RunsOrAnswers) {
  const Case& c = GetParam();
  const Answer answer = HandleArguments(c.args);
  // An ASSERT, because what follows is chosen by the expected status and would only mislead if the
  // actual one differed. The captured stderr usually tells why.
  ASSERT_EQ(answer.status, c.status) << answer.err;
  if (c.status == shell::kRunReader) {
    // Joining the two streams checks in one step that both are empty.
    EXPECT_EQ(answer.out + answer.err, "");
    EXPECT_EQ(answer.options.device, c.options.device);
    EXPECT_EQ(answer.options.json, c.options.json);
    EXPECT_EQ(answer.options.everyCycle, c.options.everyCycle);
    EXPECT_EQ(answer.options.count, c.options.count);
    EXPECT_EQ(answer.options.leaveLines, c.options.leaveLines);
    return;
  }
  const std::string& text = c.status == 0 ? answer.out : answer.err;
  EXPECT_EQ(c.status == 0 ? answer.err : answer.out, "");
  // A substring is enough, so a case names just the part that matters: "--count needs" stands for
  // the whole message about "5x".
  EXPECT_NE(text.find(c.said), std::string::npos) << c.said << " in:\n" << text;
}

// Test names may hold only letters, digits and underscores and must be unique, so the index names
// each case ("Case0", "Case1") and the description goes through PrintTo. A case inserted in the
// middle renumbers those after it, which matters to test filters.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ReadCommandLine,
    ::testing::Values(Case{"none: the port from norq.ini, plain lines for cards", {}, shell::kRunReader, "", {}},
                      Case{"everything",
                           {"--device", "/dev/ttyUSB0", "--json", "--all", "--left", "--count", "5"},
                           shell::kRunReader,
                           "",
                           Reading("/dev/ttyUSB0", true, true, 5, true)},
                      Case{"values after =",
                           {"--device=/dev/serial/by-id/x", "--count=1"},
                           shell::kRunReader,
                           "",
                           Reading("/dev/serial/by-id/x", false, false, 1)},
                      Case{"help", {"--help"}, 0, "usage: norq-read [--device PATH]"},
                      Case{"short help", {"-h"}, 0, "Exit status:"},
                      Case{"version", {"--version"}, 0, "norq-read " NORQ_VERSION "\n"},
                      Case{"a count of none",
                           {"--count", "0"},
                           2,
                           "norq-read: --count needs 1 to 1000000000 lines, not \"0\"\nusage: norq-read"},
                      Case{"a count that is no number", {"--count", "5x"}, 2, "--count needs"},
                      Case{"a device without a path", {"--device"}, 2, "norq-read: --device needs a device path"},
                      Case{"an empty device", {"--device="}, 2, "--device needs a device path"},
                      Case{"a device without its option",
                           {"/dev/ttyUSB0"},
                           2,
                           "unexpected argument \"/dev/ttyUSB0\" (the device comes from norq.ini or --device)"},
                      Case{"an unknown option", {"--colour"}, 2, "norq-read: unknown option --colour"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// --- The broker's options ---------------------------------------------------

struct MqttCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::string said;  // on stderr, for status 2
  // A run must list all six entries in this order, as the test compares whole vectors. A broker
  // alone is {"broker", "", "", "", "", ""}.
  std::vector<std::string> expected =
      {};  // for a run: host, CA, password file, name, spool, discovery prefix ("" for none)
};

void PrintTo(const MqttCase& c, std::ostream* os) { *os << c.what; }

class MqttCommandLine : public ::testing::TestWithParam<MqttCase> {};

TEST_P(MqttCommandLine, RunsOrSaysWhatIsWrong) {
  const MqttCase& c = GetParam();
  const Answer answer = HandleArguments(c.args);
  ASSERT_EQ(answer.status, c.status) << answer.err;
  // For a refusal only stderr is searched; stdout is not checked here, unlike in RunsOrAnswers.
  if (c.status != shell::kRunReader) {
    EXPECT_NE(answer.err.find(c.said), std::string::npos) << c.said << " in:\n" << answer.err;
    return;
  }
  const shell::ReadOptions& o = answer.options;
  EXPECT_TRUE(o.mqtt);
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  // The prefix counts only when discovery is on, so a default prefix can't show up in a case that
  // never asked for it.
  EXPECT_EQ((std::vector<std::string>{o.mqttUrl.host, o.mqttCa, o.mqttPasswordFile, o.name, o.spool,
                                      o.haDiscovery ? o.haDiscoveryPrefix : ""}),
            c.expected);
}

// Refused with status 2, saying what is wrong: the arguments alone, or
// behind a broker's URL (--mqtt mqtt://broker).
MqttCase Refused(const char* what, std::vector<std::string> args, std::string said) {
  return {what, std::move(args), 2, std::move(said)};
}
MqttCase RefusedWithABroker(const char* what, std::vector<std::string> args, std::string said) {
  args.insert(args.begin(), {"--mqtt", "mqtt://broker"});
  return Refused(what, std::move(args), std::move(said));
}

// Several cases pin down fine distinctions. A bare --ha-discovery gives "homeassistant", while
// --ha-discovery= with nothing after it is refused. --mqtt-password must be unknown and not pass
// as a short form of --mqtt-password-file. The "-1" after --mqtt-health is read as its value, not
// as another option. --mqtt-health 0 is refused without a broker though 0 is in range, so it is
// giving the option that counts, not its value.
INSTANTIATE_TEST_SUITE_P(
    Arguments, MqttCommandLine,
    ::testing::Values(
        MqttCase{"a broker alone", {"--mqtt", "mqtt://broker"}, shell::kRunReader, "", {"broker", "", "", "", "", ""}},
        MqttCase{"every option",
                 {"--mqtt", "mqtts://door@broker/site", "--mqtt-ca", "/ca.pem", "--mqtt-password-file", "/pw", "--name",
                  "door_1-a", "--spool", "/var/spool/x", "--ha-discovery"},
                 shell::kRunReader,
                 "",
                 {"broker", "/ca.pem", "/pw", "door_1-a", "/var/spool/x", "homeassistant"}},
        MqttCase{"a discovery prefix",
                 {"--mqtt=mqtt://broker", "--ha-discovery=ha/site1"},
                 shell::kRunReader,
                 "",
                 {"broker", "", "", "", "", "ha/site1"}},
        Refused("a bad URL", {"--mqtt", "broker"}, "begins with mqtt:// or mqtts://"),
        Refused("a password in the URL", {"--mqtt", "mqtt://u:pw@broker"}, "--mqtt-password-file"),
        RefusedWithABroker("a name with a slash", {"--name", "door/1"}, "--name needs 1 to 64 letters, digits, _ or -"),
        RefusedWithABroker("an empty discovery prefix", {"--ha-discovery="}, "--ha-discovery needs a topic prefix"),
        RefusedWithABroker("a discovery prefix with a wildcard", {"--ha-discovery=ha/#"},
                           "the --ha-discovery prefix may not hold"),
        Refused("a spool without a broker", {"--spool", "/x"}, "--spool goes with --mqtt URL"),
        Refused("discovery without a broker", {"--ha-discovery"}, "--ha-discovery goes with --mqtt URL"),
        RefusedWithABroker("a CA without TLS", {"--mqtt-ca", "/ca.pem"}, "--mqtt-ca goes with an mqtts:// URL"),
        RefusedWithABroker("a client certificate without TLS", {"--mqtt-cert", "/c.pem"},
                           "--mqtt-cert goes with an mqtts:// URL"),
        Refused("a key without its certificate", {"--mqtt", "mqtts://broker", "--mqtt-key", "/k.pem"},
                "--mqtt-key goes with --mqtt-cert FILE"),
        Refused("a key without a broker", {"--mqtt-key", "/k.pem"}, "--mqtt-key goes with --mqtt URL"),
        RefusedWithABroker("a password file without a user", {"--mqtt-password-file", "/pw"},
                           "a password goes with a user name in the URL"),
        Refused("no password on the command line", {"--mqtt", "mqtt://u@broker", "--mqtt-password", "pw"},
                "unknown option --mqtt-password"),
        Refused("a topic of the broker's own", {"--mqtt", "mqtt://broker/$SYS/x"}, "may not begin with \"$\""),
        RefusedWithABroker("a discovery prefix of the broker's own", {"--ha-discovery=$SYS"},
                           "the --ha-discovery prefix may not begin with \"$\""),
        RefusedWithABroker("no time for a fresh card", {"--mqtt-fresh", "0"}, "--mqtt-fresh needs 1 to 86400 seconds"),
        RefusedWithABroker("a keepalive below libmosquitto's", {"--mqtt-keepalive", "9"},
                           "--mqtt-keepalive needs 10 to 3600 seconds"),
        Refused("freshness without a broker", {"--mqtt-fresh", "5"}, "--mqtt-fresh goes with --mqtt URL"),
        Refused("a keepalive without a broker", {"--mqtt-keepalive=30"}, "--mqtt-keepalive goes with --mqtt URL"),
        RefusedWithABroker("a health period of a negative length", {"--mqtt-health", "-1"},
                           "--mqtt-health needs 0 to 86400 seconds"),
        Refused("health without a broker", {"--mqtt-health", "0"}, "--mqtt-health goes with --mqtt URL")),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The certificate and key have no place in MqttCase's expected vector, so they are checked here. A
// plain TEST can share the suite's name because the parameterized cases are registered under
// "Arguments/MqttCommandLine".
TEST(MqttCommandLine, AClientCertificateAndItsKey) {
  const Answer answer = HandleArguments({"--mqtt", "mqtts://broker", "--mqtt-cert", "/c.pem", "--mqtt-key=/k.pem"});
  ASSERT_EQ(answer.status, shell::kRunReader) << answer.err;
  EXPECT_EQ(answer.options.mqttCert, "/c.pem");
  EXPECT_EQ(answer.options.mqttKey, "/k.pem");
}

TEST(MqttCommandLine, FreshnessKeepAliveAndHealthHaveTheirDefaults) {
  const Answer defaults = HandleArguments({"--mqtt", "mqtt://broker"});
  ASSERT_EQ(defaults.status, shell::kRunReader) << defaults.err;
  EXPECT_EQ(defaults.options.freshSeconds, 5);
  EXPECT_EQ(defaults.options.keepAliveSeconds, 20);
  EXPECT_EQ(defaults.options.healthSeconds, 60);
  // Each value differs from its default, so an option that was parsed but not stored would fail.
  const Answer given =
      HandleArguments({"--mqtt", "mqtt://broker", "--mqtt-fresh=30", "--mqtt-keepalive", "60", "--mqtt-health", "5"});
  ASSERT_EQ(given.status, shell::kRunReader) << given.err;
  EXPECT_EQ(given.options.freshSeconds, 30);
  EXPECT_EQ(given.options.keepAliveSeconds, 60);
  EXPECT_EQ(given.options.healthSeconds, 5);
  // Zero is a valid health period and has to survive as 0, not fall back to the default of 60.
  const Answer off = HandleArguments({"--mqtt", "mqtt://broker", "--mqtt-health=0"});
  ASSERT_EQ(off.status, shell::kRunReader) << off.err;
  EXPECT_EQ(off.options.healthSeconds, 0);
}

}  // namespace
