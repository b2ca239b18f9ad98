/*
 * Turns the command line into a ReadOptions, or into a status to exit with. HandleReadCommandLine
 * builds a table whose handlers store each value as it is parsed, lets cli::HandleCommandLine walk
 * the arguments, and then checks the combinations that no single option can judge. The usage line
 * and the help text are handed to the parser together with the table, and the usage line also
 * opens the help. Nothing here opens a file or a connection: paths and the broker's URL are only
 * stored for the caller.
 */
#include "read/read_options.h"

#include <string>
#include <vector>

#include "common/option_table.h"
#include "read/mqtt/reader_name.h"
#include "settings/port_setting.h"

namespace shell {

// One literal for two uses, the head of the help text and the usage that goes with a wrong command
// line, so an option added to the table needs its place here as well as in the help.
const char* ReadUsageLine() {
  return "usage: norq-read [--device PATH] [--json] [--all] [--left] [--count N]\n"
         "                 [--mqtt URL [--mqtt-ca FILE] [--mqtt-cert FILE [--mqtt-key FILE]]\n"
         "                  [--mqtt-password-file FILE] [--name NAME] [--spool DIR]\n"
         "                  [--mqtt-fresh SECONDS] [--mqtt-keepalive SECONDS]\n"
         "                  [--mqtt-health SECONDS] [--ha-discovery[=PREFIX]]]\n";
}

const char* ReadHelpText() {
  // Static, because the pointer returned at the end points into this string: it is put together on
  // the first call and stays valid until the program ends. The raw literal is closed and reopened
  // around kNorqIniHelp, so the words on norq.ini are taken from the settings code and not
  // repeated here. Defaults and ranges are written out by hand below, such as 5 for --mqtt-fresh,
  // and have to be changed together with ReadOptions and the option table.
  static const std::string text = std::string(ReadUsageLine()) + R"(
norq-read polls a transponder reader on a serial port as norq-demo does and
writes a line on standard output for each card that comes into the field,
the moment the poll has judged its frame:
    2026-12-21T10:15:30.123+01:00 12 34 56 78 9A
the local time with milliseconds and the offset from UTC, then the card's
five data bytes. A card that stays in the field gives one line, however
often its reader repeats its frame, and a damaged frame meanwhile does not
end its stay; it gives another when it comes back after a poll that saw no
transponder, and so does every other card. It polls every 200 ms, listening
on the line (9600 baud, 8 data bits, even parity, 1 stop bit) all the time:
a poll shows the newest good frame since the last one at once, or waits for
one, up to 810 ms; behind a card's frame it waits until the next would be
due from a reader that repeats it as slowly as every 1.2 s, so such a card
gives one line too. A frame counts only where the line was seen quiet
before it: never the tail of one frame and the head of the next.

)" + std::string(kNorqIniHelp) + R"(--device names the device instead. Opening a serial device takes membership
of the group dialout. Standard error says when the device goes and when it
is back (it is looked for again once a second), and when more than half the
frames of a minute were damaged (a card at the edge of the field, or the
antenna), and when they read well again.

With --mqtt it also publishes each card to an MQTT broker, at QoS 1:
    BASE/card     {"time": ..., "data": ..., ..., "reader": "NAME", "seq": 42,
                   "fresh": true}
    BASE/status   online, gone while the device is away, offline (retained)
    BASE/present  the card now on the reader, as BASE/card has it without
                  seq and fresh; an empty message for none (retained)
    BASE/health   the reader's health, on connecting and every
                  --mqtt-health: frames good and damaged, read quality,
                  cards waiting, reconnects, uptime (retained)
Every card goes to a spool on disk before it is published and stays there
until the broker has it, so cards read while the broker is away, or before
a crash, reach it later, in order, with their own times; seq grows across
runs, so a consumer can drop a card it has had. fresh is false for a card
that went to the broker later than --mqtt-fresh after it was read: kept in
the record, but no scan to act on (a door opens for fresh cards only, each
seq once, and only while time is within the window by its own clock). A
broker that cannot be reached, refuses the TLS handshake, has a certificate
that does not verify, or drops the connection before it has held 5 s, is
tried again, 1 s to 30 s apart, the reason said; an mqtts:// URL never
sends a byte outside TLS. Refused credentials end norq-read with status 1.

Options:
  --device PATH  the reader's serial device; norq.ini is not read
  --json         one JSON object a line, the keys in this order:
                   {"time": "2026-12-21T10:15:30.123+01:00",
                    "data": "12 34 56 78 9A", "status": "Daten OK",
                    "port": "COM2", "device": "/dev/ttyUSB0"}
                 data is null for a poll without a card, port is null
                 with --device
  --all          a line for every poll: "Fehler" (a damaged frame) and
                 "kein Transponder im Feld" stand where the data would;
                 five lines a second while a reader repeats its frame at
                 least that often, one a frame from a slower one, one
                 every 810 ms from a silent reader
  --left         a line too when the card has left the field, once the line
                 has been silent a reader's period or so (or another card
                 came):
                   2026-12-21T10:15:31.456+01:00 left 12 34 56 78 9A
                 with --json {"time": ..., "left": "12 34 56 78 9A",
                 "port": ..., "device": ...}, which has no "data"
  --count N      end after N lines, 1 to 1000000000
  --mqtt URL     publish to the broker mqtt://[USER@]HOST[:PORT][/BASE]
                 (port 1883), or mqtts:// for TLS (port 8883); BASE is
                 norq/NAME unless given
  --mqtt-ca FILE
                 the CA certificate that the broker's is checked against
                 (mqtts://); the system's CA certificates without it
  --mqtt-cert FILE
                 a client certificate for a broker that wants one
                 (mqtts://), PEM, the chain after it in the file if any
  --mqtt-key FILE
                 its key, PEM without a passphrase, under the password
                 file's rules; without it, $CREDENTIALS_DIRECTORY/mqtt-key
                 when there is one
  --mqtt-password-file FILE
                 the user's password, the file's first line; without it,
                 $CREDENTIALS_DIRECTORY/mqtt-password when there is one.
                 Never on the command line
  --name NAME    the reader's name on the broker: letters, digits, _ and -;
                 the serial number in the device's /dev/serial/by-id name,
                 else its name under /dev
  --spool DIR    where the cards wait for the broker; $STATE_DIRECTORY,
                 else $XDG_STATE_HOME/norq-read/NAME (~/.local/state/...)
  --mqtt-fresh SECONDS
                 a card that goes to the broker later than this after it
                 was read has "fresh": false; 1 to 86400, 5 unless given
  --mqtt-keepalive SECONDS
                 a link to the broker that stops answering is noticed
                 within this; 10 to 3600, 20 unless given
  --mqtt-health SECONDS
                 publish BASE/health this often; 0 to 86400, 60 unless
                 given, 0 for none
  --ha-discovery[=PREFIX]
                 announce the reader to Home Assistant as a tag scanner of
                 fresh cards and a connectivity sensor (on while online),
                 retained on PREFIX/tag/NAME/config and
                 PREFIX/binary_sensor/NAME/status/config (homeassistant/...),
                 and with BASE/health its read quality, cards waiting and
                 uptime on PREFIX/sensor/NAME/.../config
  -h, --help     this text
  --version      the version

Exit status:
  0  N lines written (--count), or ended by Ctrl+C, SIGTERM or SIGHUP
  1  the device could not be opened, norq.ini names no port from 1 to 4,
     standard output has gone, the broker refused the credentials, the
     password, a certificate, the key or the spool cannot be read at the
     start, or cards that neither the broker nor the disk took are lost
     (their number said)
  2  a wrong command line

More in norq-read(1); the unit norq-read@.service runs one for a reader.
)";
  return text.c_str();
}

// Options not given keep what the caller's ReadOptions held, and the checks at the end read those
// fields, so the caller passes a freshly made one. When the result is not kRunReader, options may
// be partly filled in and is not to be used.
int HandleReadCommandLine(int argc, const char* const* argv, ReadOptions& options, std::FILE* out, std::FILE* err) {
  // These three options have defaults other than 0 (5, 20 and 60 seconds), so the value alone
  // can't show whether one was given: --mqtt-fresh 5 without --mqtt has to be refused although it
  // changes nothing. The text options need no such flag, since empty means not given.
  bool freshGiven = false;
  bool keepAliveGiven = false;
  bool healthGiven = false;
  // The handlers hold references to options and to the three flags above, so the table must not
  // outlive this call. They run in the course of HandleCommandLine, which is why the flags can be
  // read only after it.
  const std::vector<cli::Option> table = {
      cli::Text("--device", "a device path", [&](const std::string& path) { options.device = path; }),
      cli::Flag("--json", "", options.json),
      cli::Flag("--all", "", options.everyCycle),
      cli::Flag("--left", "", options.leaveLines),
      cli::Ranged("--count", 1, 1000000000, "1 to 1000000000 lines", [&](long n) { options.count = n; }),
      {"--mqtt", "", true,
       [&](const std::string& url, std::string& error) {
         // Set before the URL is parsed; the parser's status and error text go back as this
         // option's own result.
         options.mqtt = true;
         return ParseMqttUrl(url, options.mqttUrl, error);
       },
       "a broker's URL, mqtt://[USER@]HOST[:PORT][/BASE]"},
      cli::Text("--mqtt-ca", "a CA certificate file", [&](const std::string& file) { options.mqttCa = file; }),
      cli::Text("--mqtt-cert", "a certificate file", [&](const std::string& file) { options.mqttCert = file; }),
      cli::Text("--mqtt-key", "a key file", [&](const std::string& file) { options.mqttKey = file; }),
      cli::Text("--mqtt-password-file", "a file with the password",
                [&](const std::string& file) { options.mqttPasswordFile = file; }),
      {"--name", "", true,
       [&](const std::string& name, std::string& error) {
         // Checked while parsing, so a name that does not pass is never stored and options.name
         // stays as it was. ShownArgument prepares the refused text for the message.
         if (!IsReaderName(name)) {
           error = "--name needs 1 to 64 letters, digits, _ or -, not \"" + cli::ShownArgument(name) + "\"";
           return -1;
         }
         options.name = name;
         return 0;
       },
       "a name of letters, digits, _ or -"},
      cli::Text("--spool", "a directory", [&](const std::string& dir) { options.spool = dir; }),
      cli::Ranged("--mqtt-fresh", 1, 86400, "1 to 86400 seconds",
                  [&](long n) {
                    options.freshSeconds = n;
                    freshGiven = true;
                  }),
      cli::Ranged("--mqtt-keepalive", 10, 3600, "10 to 3600 seconds",
                  [&](long n) {
                    options.keepAliveSeconds = n;
                    keepAliveGiven = true;
                  }),
      cli::Ranged("--mqtt-health", 0, 86400, "0 to 86400 seconds",
                  [&](long n) {
                    // 0 is a valid value here and means no health messages, unlike the two options
                    // above, whose ranges start at 1 and 10.
                    options.healthSeconds = n;
                    healthGiven = true;
                  }),
      cli::OptionalText("--ha-discovery", "a topic prefix",
                        [&](const std::string& prefix) {
                          options.haDiscovery = true;
                          // --ha-discovery with an empty prefix keeps the default,
                          // "homeassistant"; --ha-discovery=home replaces it. The prefix is
                          // checked after parsing, with the other combinations.
                          if (!prefix.empty()) options.haDiscoveryPrefix = prefix;
                        }),
  };
  // Used by the parser and by the BadArguments calls below, so that both kinds of wrong command
  // line are reported under the same program name and usage.
  const cli::Program program{"norq-read", ReadUsageLine(), ReadHelpText(),
                             "the device comes from norq.ini or --device"};
  const int status = cli::HandleCommandLine(argc, argv, table, program, out, err);
  // Another status means the program is not to run, as after --help or a wrong option, and goes
  // back before the combinations are looked at. They are checked only now, with all arguments
  // read, so the order of options does not matter: --name may stand before --mqtt.
  if (status != cli::kRunProgram) return status;
  std::string error;
  if (!options.mqtt) {
    // Finds one option to name in the message, by the order of this chain and not that of the
    // command line: --spool DIR --name NAME without --mqtt complains of --name. A new option that
    // needs the broker has to be added here, or it is silently ignored without --mqtt.
    const char* alone = !options.mqttCa.empty()             ? "--mqtt-ca"
                        : !options.mqttCert.empty()         ? "--mqtt-cert"
                        : !options.mqttKey.empty()          ? "--mqtt-key"
                        : !options.mqttPasswordFile.empty() ? "--mqtt-password-file"
                        : !options.name.empty()             ? "--name"
                        : !options.spool.empty()            ? "--spool"
                        : options.haDiscovery               ? "--ha-discovery"
                        : freshGiven                        ? "--mqtt-fresh"
                        : keepAliveGiven                    ? "--mqtt-keepalive"
                        : healthGiven                       ? "--mqtt-health"
                                                            : nullptr;
    // nullptr means that no broker option was given: a plain run without --mqtt, which falls
    // through to the end.
    if (alone != nullptr) return cli::BadArguments(program, std::string(alone) + " goes with --mqtt URL", err);
  } else if (const char* tlsAlone = !options.mqttCa.empty()     ? "--mqtt-ca"
                                    : !options.mqttCert.empty() ? "--mqtt-cert"
                                    : !options.mqttKey.empty()  ? "--mqtt-key"
                                                                : nullptr;
             tlsAlone != nullptr && !options.mqttUrl.tls) {
    return cli::BadArguments(program, std::string(tlsAlone) + " goes with an mqtts:// URL", err);
  } else if (!options.mqttKey.empty() && options.mqttCert.empty()) {
    // Only this direction is an error. A certificate without --mqtt-key passes, because the key
    // may come from the credentials directory.
    return cli::BadArguments(program, "--mqtt-key goes with --mqtt-cert FILE, the certificate it is the key of", err);
  } else if (!options.mqttPasswordFile.empty() && options.mqttUrl.user.empty()) {
    return cli::BadArguments(program, "a password goes with a user name in the URL, mqtt://USER@HOST", err);
  } else if (options.haDiscovery &&
             CheckTopicLevels(options.haDiscoveryPrefix, "the --ha-discovery prefix", error) != 0) {
    // CheckTopicLevels has put the reason into error. The default prefix goes through the same
    // check when --ha-discovery is given bare. As the checks form one chain, a command line with
    // several mistakes is told of the first one only.
    return cli::BadArguments(program, error, err);
  }
  return kRunReader;
}

}  // namespace shell
