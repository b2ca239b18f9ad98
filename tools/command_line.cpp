/*
 * Turns the simulator's arguments into options and a scenario to play, or into an error text.
 * Parse first walks the arguments, checking each value by itself, and only then builds the
 * scenario and tests the combinations, so the order in which options are given doesn't matter. The
 * usage and help texts are constant strings that repeat the limits enforced in Parse, and the two
 * have to be changed together.
 */
#include "command_line.h"

#include <vector>

#include "whole_number.h"

namespace reader_sim {

namespace {

constexpr FrameData kDefaultData = {0x12, 0x34, 0x56, 0x78, 0x9A};

// Options that take a value; the others are flags.
bool TakesValue(const std::string& name) {
  // This list must match the branches in Parse. A value option missing here would be refused in
  // the form --name=value, and its separate value would be read as the next argument.
  return name == "--mode" || name == "--data" || name == "--interval" || name == "--count" || name == "--split-pause" ||
         name == "--split-at" || name == "--packet" || name == "--script" || name == "--link";
}

}  // namespace

const char* CommandLine::UsageLine() {
  return "usage: norq-reader-sim [--mode MODE] [--data HEX] [--interval MS] [--count N] [--script PHASES] "
         "[--link PATH] ... (--help explains all)\n";
}

const char* CommandLine::HelpText() {
  return R"(norq-reader-sim: a simulated transponder reader on a pseudo-terminal.

It opens a pseudo-terminal and prints the path of its device (e.g. /dev/pts/5)
on the first line of standard output. Programs open that device as they would
a serial port; the simulator sends them frames at the pace of a 9600-baud,
8E1 line (one byte about every 1.146 ms) and never reads what they send.
A frame is five data bytes and their XOR as a check byte.

Options:
  --mode MODE       what to play, endlessly (default: default)
                      valid    frames of --data with the right check byte
                      damaged  six bytes with a wrong check byte
                      split    a valid frame in two parts (--split-at bytes,
                               then the rest) with the line quiet for
                               --split-pause between them
                      short    five bytes: the data without its check byte
                      long     seven bytes: a valid frame and one byte more
                      silence  nothing at all
                      default  a transponder that comes and goes: card --data
                               for 3 s, 2 s without a card, card 04 A1 5C 33 E0
                               for 3.3 s with one damaged frame in the middle,
                               2 s without a card; then again from the start
  --data HEX        the five data bytes, as 12:34:56:78:9A, "12 34 56 78 9A"
                    or 123456789A (default 12:34:56:78:9A)
  --interval MS     from the start of one frame to the next, 1 to 3600000
                    (default 300)
  --count N         stop and exit after N frames (default: no end)
  --split-pause MS  quiet time between the parts of a split frame, 1 to 60000
                    (default 20)
  --split-at K      bytes before that pause, 1 to 5 (default 3); only for
                    split frames
  --packet MS       hand the bytes over only at multiples of MS ms from the
                    start, all that are complete by then at once, as a USB
                    serial adapter does at the end of its latency period
                    (16 ms on FTDI chips); any mode, 1 to 1000 (default: each
                    byte at its own time on the line)
  --script PHASES   play phases in turn, looping at the end, instead of --mode:
                    MODE[=HEX]:MS separated by commas; a phase without HEX
                    uses --data. Example:
                      --script "valid:2000,silence:1500,damaged=0A0B0C0D0E:500"
  --link PATH       also put a symbolic link to the device at PATH; an old
                    symbolic link there is replaced, any other file refused.
                    The link is removed when the simulator ends.
  --verbose         one line per frame on standard error
  --help            this text
  --version         the version

It runs until SIGINT (Ctrl+C), SIGTERM or SIGHUP, or until --count frames are
out, and exits with 0. Bad arguments give exit code 2, a device or link that
cannot be made 1.

With norq-demo: start the simulator with a link at a fixed path,
    norq-reader-sim --link /tmp/norq-reader &
and map port 2 to it in the norq.ini of norq-demo's working directory:
    [Value]
    Port=2
    [Ports]
    COM2=/tmp/norq-reader
The device path printed on the first line works as COM2= just as well.
)";
}

// Returns 0, or -1 with the reason in error. Options may be partly filled after a failure. A
// setting that isn't given keeps the value the caller had in options, and when an option is
// repeated the last one counts.
int CommandLine::Parse(int argc, const char* const* argv, SimOptions& options, std::string& error) {
  std::string mode = "default";
  std::string script;
  bool modeGiven = false;
  bool splitAtGiven = false;
  FrameData data = kDefaultData;

  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    const size_t equals = name.find('=');
    // Only the first equals sign divides name and value: --script=damaged=0A0B0C0D0E:500 gives the
    // name --script and the value damaged=0A0B0C0D0E:500. Arguments without two leading dashes
    // aren't divided, so -v=1 is reported as an unknown option.
    const bool inlineValue = name.rfind("--", 0) == 0 && equals != std::string::npos;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name.erase(equals);
    }
    if (TakesValue(name)) {
      if (!inlineValue) {
        if (i + 1 >= argc) {
          error = name + " needs a value";
          return -1;
        }
        // The next argument is taken whatever it looks like: after --link, even --verbose becomes
        // the path. Advancing i keeps it from being parsed again as an option.
        value = argv[++i];
      }
    } else if (inlineValue) {
      // An unknown name with an inline value ends here as well, before the chain below could call
      // it unknown.
      error = name + " takes no value";
      return -1;
    }

    long number = 0;
    if (name == "--help" || name == "-h") {
      // Parsing goes on after --help and --version, so a bad argument later on the line still
      // gives an error.
      options.help = true;
    } else if (name == "--version") {
      options.version = true;
    } else if (name == "--verbose" || name == "-v") {
      options.play.verbose = true;
    } else if (name == "--mode") {
      PlayMode parsed{};
      // "default" is no PlayMode but a ready-made sequence, so it is let through before ParseMode
      // sees it. The parsed mode is dropped here; only the name is kept, because --data may still
      // follow.
      if (value != "default" && Scenario::ParseMode(value, parsed) != 0) {
        error = "unknown mode \"" + value + "\"";
        return -1;
      }
      mode = value;
      modeGiven = true;
    } else if (name == "--data") {
      if (Scenario::ParseData(value, data) != 0) {
        error = "--data needs five hex bytes, e.g. 12:34:56:78:9A, not \"" + value + "\"";
        return -1;
      }
    } else if (name == "--interval") {
      if (ParseWholeNumber(value, 1, Scenario::kMaxDurationMs, number) != 0) {
        error = "--interval needs 1 to 3600000 ms, not \"" + value + "\"";
        return -1;
      }
      // The range check comes before the cast, so the number is known to fit. The same holds for
      // the other casts to int below.
      options.play.intervalMs = static_cast<int>(number);
    } else if (name == "--count") {
      if (ParseWholeNumber(value, 1, 1000000000, number) != 0) {
        error = "--count needs a whole number of frames from 1, not \"" + value + "\"";
        return -1;
      }
      options.play.count = number;
    } else if (name == "--split-pause") {
      if (ParseWholeNumber(value, 1, 60000, number) != 0) {
        error = "--split-pause needs 1 to 60000 ms, not \"" + value + "\"";
        return -1;
      }
      options.play.splitPauseMs = static_cast<int>(number);
    } else if (name == "--split-at") {
      if (ParseWholeNumber(value, 1, 5, number) != 0) {
        error = "--split-at needs 1 to 5 bytes, not \"" + value + "\"";
        return -1;
      }
      options.play.splitAt = static_cast<int>(number);
      // The flag is needed because the value can't show whether the option was given: --split-at 3
      // equals the documented default.
      splitAtGiven = true;
    } else if (name == "--packet") {
      if (ParseWholeNumber(value, 1, 1000, number) != 0) {
        error = "--packet needs 1 to 1000 ms, not \"" + value + "\"";
        return -1;
      }
      options.play.packetMs = static_cast<int>(number);
    } else if (name == "--script") {
      // An empty script has to be refused here, since after the loop an empty string means that no
      // script was given.
      if (value.empty()) {
        error = "--script needs phases, e.g. valid:2000,silence:1500";
        return -1;
      }
      script = value;
    } else if (name == "--link") {
      if (value.empty()) {
        error = "--link needs a path";
        return -1;
      }
      options.linkPath = value;
    } else {
      error = name.rfind("-", 0) == 0 ? "unknown option " + name : "unexpected argument \"" + name + "\"";
      return -1;
    }
  }
  // Help and version skip the checks on combinations and leave the scenario unset, so --help
  // --mode silence --count 5 succeeds.
  if (options.help || options.version) return 0;

  if (!script.empty()) {
    // The flag catches --mode default too, which the mode's name alone couldn't tell from no
    // --mode at all.
    if (modeGiven) {
      error = "give either --mode or --script, not both";
      return -1;
    }
    // By now data holds the last --data or the default, for phases that bring no bytes of their
    // own. ParseScript gets error to fill in the reason itself.
    if (options.scenario.ParseScript(script, data, error) != 0) return -1;
  } else if (mode == "default") {
    options.scenario.SetDefault(data);
  } else {
    PlayMode parsed{};
    // The result needs no check, as the loop let only known names through.
    Scenario::ParseMode(mode, parsed);
    options.scenario.SetSingle(parsed, data);
  }
  // This has to wait until the scenario is built, because split frames may come from a script
  // phase as well as from --mode.
  if (splitAtGiven && !options.scenario.Plays(PlayMode::Split)) {
    error = "--split-at is for split frames: give --mode split or split phases";
    return -1;
  }
  // One phase that sends frames is enough: valid:2000,silence:1500 can reach a count, while --mode
  // silence --count 5 would run without end.
  if (options.play.count > 0 && !options.scenario.SendsFrames()) {
    error = "--count would never be reached: nothing but silence is played";
    return -1;
  }
  return 0;
}

}  // namespace reader_sim
