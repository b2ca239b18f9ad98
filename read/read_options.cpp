#include "read/read_options.h"

#include <string>
#include <vector>

#include "common/option_table.h"
#include "settings/port_setting.h"

namespace shell {

const char* ReadUsageLine() { return "usage: norq-read [--device PATH] [--json] [--all] [--count N]\n"; }

const char* ReadHelpText() {
  static const std::string text = R"(usage: norq-read [--device PATH] [--json] [--all] [--count N]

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
a poll shows the newest frame since the last one at once, or waits for one,
up to 810 ms (longer behind a reader that repeats its frame only every 0.8
to 1.2 s: until its next frame is due).

)" + std::string(kNorqIniHelp) + R"(--device names the device instead. Opening a serial device takes membership
of the group dialout. Standard error says when the device goes and when it
is back; it is looked for again once a second.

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
  --count N      end after N lines, 1 to 1000000000
  -h, --help     this text
  --version      the version

Exit status:
  0  N lines written (--count), or ended by Ctrl+C, SIGTERM or SIGHUP
  1  the device could not be opened, norq.ini names no port from 1 to 4,
     or standard output has gone
  2  a wrong command line

More in norq-read(1); the unit norq-read@.service runs one for a reader.
)";
  return text.c_str();
}

int HandleReadCommandLine(int argc, const char* const* argv, ReadOptions& options, std::FILE* out, std::FILE* err) {
  const std::vector<cli::Option> table = {
      cli::Text("--device", "a device path", [&](const std::string& path) { options.device = path; }),
      cli::Flag("--json", "", options.json),
      cli::Flag("--all", "", options.everyCycle),
      cli::Ranged("--count", 1, 1000000000, "1 to 1000000000 lines", [&](long n) { options.count = n; }),
  };
  return cli::HandleCommandLine(
      argc, argv, table, {"norq-read", ReadUsageLine(), ReadHelpText(), "the device comes from norq.ini or --device"},
      out, err);
}

}  // namespace shell
