/*
 * Turns the bench's command line into a BenchOptions and answers which tables a run covers.
 * ParseBenchOptions builds a table of options whose handlers check a value and write it straight
 * to its target, then hands cli::Parse an argument list in which a bare --soak has been given its
 * minutes. Options held as int pass through local doubles and are copied back only after a
 * successful parse without --help. Runs and RunsAll depend on nothing but the only field, whose
 * names the parse has checked.
 */
#include "bench/bench_options.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/option_table.h"

namespace bench {

namespace {

// HelpText spells this 10 out in its own words, so the two have to change together.
constexpr double kDefaultSoakMinutes = 10;

// A plain decimal number, "300" or "0.5", and nothing after it.
bool ReadNumber(const std::string& text, double& value) {
  // strtod would also take leading blanks, a sign, "inf" and "nan"; asking for a digit or a point
  // first refuses them, so neither "-5" nor a following "--only" counts as a number.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return false;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The end pointer catches a tail, as in "5x", and also a lone ".", where strtod converts nothing
  // and leaves it at the start. An overflow such as "1e999" comes back infinite and is refused
  // too. value is written only on success.
  if (*end != '\0' || !std::isfinite(number)) return false;
  value = number;
  return true;
}

// An option whose value is a number of at least lowest.
cli::Option Number(const std::string& name, double lowest, double& target) {
  // The handler holds target by reference, so target has to outlive the option; name and bound are
  // copies. A refused value leaves target as it was, and a number below lowest gets the same
  // message as text that is no number.
  return {name, "", true, [name, lowest, &target](const std::string& value, std::string& error) {
            double number = 0;
            if (!ReadNumber(value, number) || number < lowest) {
              error = name + " wants a number, not \"" + value + "\"";
              return -1;
            }
            target = number;
            return 0;
          }};
}

// "--soak" takes its minutes only when a number follows; the table knows no
// optional values, so a bare one gets the default spelled out.
std::vector<std::string> WithSoakMinutes(int argc, const char* const* argv) {
  std::vector<std::string> spelled(argv, argv + argc);
  for (size_t i = 1; i < spelled.size(); ++i) {
    double minutes = 0;
    // "--soak --only held" becomes "--soak 10.000000 --only held". The bounds test comes first, so
    // a --soak at the very end reads nothing past the list. In "--soak abc" the default goes in
    // between, and abc stays as an argument of its own.
    if (spelled[i] == "--soak" && (i + 1 >= spelled.size() || !ReadNumber(spelled[i + 1], minutes)))
      spelled.insert(spelled.begin() + static_cast<long>(i) + 1, std::to_string(kDefaultSoakMinutes));
  }
  return spelled;
}

std::string HelpText(const BenchOptions& defaults) {
  const auto number = [](double value) {
    char text[32];
    // %g drops trailing zeros, so one formatter serves counts and seconds: 300 prints as "300",
    // 0.5 as "0.5".
    std::snprintf(text, sizeof text, "%g", value);
    return std::string(text);
  };
  return "usage: norq-bench [options]\n"
         "\n"
         "Speed, idle-load and soak figures of the reader core on a pseudo-terminal.\n"
         "\n"
         "Options:\n"
         "  -h, --help               this text\n"
         "  --soak [MINUTES]         also run frames through the cycle for MINUTES (10 when not given)\n"
         "  --only TABLES            only these, comma-separated: held (the held-card table, about\n"
         "                           25 s), stays (a card laid on and taken off, about 55 s), stalls\n"
         "                           (the stall soak), load (CPU and system calls a reader)\n"
         "  --frames N               frames timed through the poll cycle (" +
         number(defaults.frames) +
         ")\n"
         "  --pyserial-frames N      frames timed through pyserial (" +
         number(defaults.pyserialFrames) +
         ")\n"
         "  --read-frames N          frames timed through norq-read's lines on a pipe (" +
         number(defaults.readFrames) +
         ")\n"
         "  --idle-seconds S         seconds of each idle-CPU measurement (" +
         number(defaults.idleSeconds) +
         ")\n"
         "  --ui-seconds S           seconds of pings, and of keys, in each reader mode (" +
         number(defaults.uiSeconds) +
         ")\n"
         "  --ende-runs N            clicks on \"Ende\" in each reader mode (" +
         number(defaults.endeRuns) +
         ")\n"
         "  --stopped-seconds S      the stall soak's programs stopped at random (" +
         number(defaults.stoppedSeconds) +
         ")\n"
         "  --starved-seconds S      the stall soak's programs starved (" +
         number(defaults.starvedSeconds) +
         ")\n"
         "  --stall-readers N        norq-read side by side in the stall soak (" +
         number(defaults.stallReaders) +
         ")\n"
         "  --load-seconds S         CPU and system calls counted behind each reader (" +
         number(defaults.loadSeconds) +
         ")\n"
         "  --python PATH            the Python that runs the pyserial comparison (" +
         defaults.python +
         ")\n"
         "  --pyserial-script PATH   the pyserial comparison script\n"
         "  --simulator PATH         the simulated reader that plays the synchronisation patterns\n"
         "  --read PATH              norq-read, whose lines on a pipe are timed\n"
         "  --demo PATH              the program whose window the responsiveness table measures\n"
         "  --ui-script PATH         the script that measures it under Xvfb\n"
         "  --stall-script PATH      the script that reads the window held up\n"
         "Every count and duration but the soak is at least 1: a run of none measures nothing.\n";
}

}  // namespace

int ParseBenchOptions(int argc, const char* const* argv, BenchOptions& options, std::string& error) {
  double frames = options.frames, pyserialFrames = options.pyserialFrames, readFrames = options.readFrames,
         endeRuns = options.endeRuns, stallReaders = options.stallReaders;
  // Rendered before the parse, while options still holds the defaults; afterwards it would show
  // the values just given.
  const std::string help = HelpText(options);
  const auto path = [](const char* name, std::string& target) {
    return cli::Text(name, "a path", [&target](const std::string& value) { target = value; });
  };
  // The handlers refer to options and to the locals above, so this table must not outlive the
  // call.
  const std::vector<cli::Option> table = {
      cli::Flag("--help", "-h", options.help),
      {"--only", "", true,
       [&options](const std::string& value, std::string& why) {
         // The added comma ends the last name like the others: "held,load" is cut into held and
         // load. An empty value or a trailing comma yields an empty name, which is refused; a name
         // given twice passes.
         std::string rest = value + ",";
         for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
           const std::string table = rest.substr(0, comma);
           if (table != "held" && table != "stays" && table != "stalls" && table != "load") {
             why = "--only takes held, stays, stalls and load, not \"" + table + "\"";
             return -1;
           }
         }
         // Reached only when each name was known, so a refused list leaves only unchanged.
         options.only = value;
         return 0;
       }},
      Number("--stopped-seconds", 1, options.stoppedSeconds),
      Number("--starved-seconds", 1, options.starvedSeconds),
      Number("--stall-readers", 1, stallReaders),
      Number("--load-seconds", 1, options.loadSeconds),
      Number("--soak", 0, options.soakMinutes),
      Number("--frames", 1, frames),
      Number("--pyserial-frames", 1, pyserialFrames),
      Number("--read-frames", 1, readFrames),
      Number("--idle-seconds", 1, options.idleSeconds),
      Number("--ui-seconds", 1, options.uiSeconds),
      Number("--ende-runs", 1, endeRuns),
      path("--python", options.python),
      path("--pyserial-script", options.pyserialScript),
      path("--simulator", options.simulator),
      path("--read", options.read),
      path("--demo", options.demo),
      path("--ui-script", options.uiScript),
      path("--stall-script", options.stallScript),
  };
  const std::vector<std::string> spelled = WithSoakMinutes(argc, argv);
  // These pointers lead into the strings of spelled, which must stay alive and unchanged until the
  // parse is over.
  std::vector<const char*> spelledArgv;
  for (const std::string& arg : spelled) spelledArgv.push_back(arg.c_str());
  if (cli::Parse(static_cast<int>(spelledArgv.size()), spelledArgv.data(), table, error) != 0) return -1;
  // A failed parse has returned before this, so its error wins over --help. The caller gets 0 here
  // as after a normal parse and tells the two apart by options.help.
  if (options.help) {
    std::fputs(help.c_str(), stdout);
    return 0;
  }
  // The casts cut fractions off, 2.9 frames to 2; as Number demands at least 1, none of these
  // counts drops to 0.
  options.frames = static_cast<int>(frames);
  options.pyserialFrames = static_cast<int>(pyserialFrames);
  options.readFrames = static_cast<int>(readFrames);
  options.endeRuns = static_cast<int>(endeRuns);
  options.stallReaders = static_cast<int>(stallReaders);
  return 0;
}

// Commas around both list and name make it match whole names only: ",stays,load," contains
// ",load," but not ",stay,". An empty list runs every table.
bool Runs(const BenchOptions& options, const std::string& table) {
  return options.only.empty() || ("," + options.only + ",").find("," + table + ",") != std::string::npos;
}

bool RunsAll(const BenchOptions& options) { return options.only.empty(); }

}  // namespace bench
