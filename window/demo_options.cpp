/*
 * Answers the command line by handing cli::HandleCommandLine a table of one option together with
 * the usage and help texts, and passes its status back unchanged. The help text is put together at
 * run time, since it takes in kNorqIniHelp.
 */
#include "window/demo_options.h"

#include <string>
#include <vector>

#include "common/option_table.h"
#include "settings/port_setting.h"

namespace shell {

const char* DemoUsageLine() { return "usage: norq-demo [--help | --version]\n"; }

const char* DemoHelpText() {
  // Built on the first call and kept until the program ends, so the pointer from c_str() stays
  // valid for callers; a plain local string would leave them a dangling one.
  static const std::string text = R"(usage: norq-demo [--help | --version]

norq-demo shows the data of a transponder in the field of a reader on a
serial port. Every 200 ms it listens on the line (9600 baud, 8 data bits,
even parity, 1 stop bit), shows the five data bytes of a good frame as hex
and says on its status line whether the poll brought good data ("Daten OK"),
a damaged frame ("Fehler") or nothing usable ("kein Transponder im Feld").

)" + std::string(kNorqIniHelp) + R"(Opening a serial device takes membership of the group dialout.

Options:
  -h, --help     this text
  --version      the version
No other option is taken, Qt's own neither: its settings come from its
environment variables (QT_QPA_PLATFORM, QT_SCALE_FACTOR, ...).

Exit status:
  0  ended by "Ende", the close box, Ctrl+C, SIGTERM or SIGHUP
  1  the port could not be opened (the start-up message was shown)
  2  a wrong command line

More in norq-demo(1); norq-reader-sim(1) plays a reader for it to read.
)";
  return text.c_str();
}

int HandleDemoCommandLine(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  // A session manager restarts the programs of a saved session this way.
  const std::vector<cli::Option> table = {cli::Text("-session", "a session id", [](const std::string&) {})};
  // kRunWindow is cli::kRunProgram under another name, so main can compare this result with it
  // directly.
  return cli::HandleCommandLine(
      argc, argv, table, {"norq-demo", DemoUsageLine(), DemoHelpText(), "the port comes from norq.ini"}, out, err);
}

}  // namespace shell
