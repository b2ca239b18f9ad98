#include "sim/sim_options.h"

#include <vector>

#include "common/option_table.h"

namespace reader_sim {

namespace {
// The help text names this card as the default for --data, so the two must agree.
constexpr FrameData kDefaultData = {0x12, 0x34, 0x56, 0x78, 0x9A};
}  // namespace

const char* SimUsageLine() {
  return "usage: norq-reader-sim [--mode MODE] [--data HEX] [--interval MS] [--jitter MS] [--count N] [--script "
         "PHASES] "
         "[--link PATH] [--trace FILE] ... (--help explains all)\n";
}

// Ranges and defaults are written out by hand here. They repeat the limits in the option table,
// the initial values in PlaySettings and the phases of SetDefault, so a change to any of those
// needs one here too.
const char* SimHelpText() {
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
  --jitter MS       make each interval up to MS ms longer or shorter, at random,
                    as a reader's own clock drifts against the program's
                    (0 to 1000, default 0: every interval exact)
  --seed N          start the jitter's random numbers from N, to play the same
                    frames again (default: a fresh start each run)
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
  --trace FILE      write every write to the line into FILE when the simulator
                    ends, one a line: "write FRAME DUE_NS DONE_NS HEX", the
                    frame's number from 0, the deadline of the write's first
                    byte and when the write returned, both in ns of
                    CLOCK_MONOTONIC, and its bytes (one, or a packet's);
                    "failed ..." for a write the line did not take, "discard
                    COUNT AT_NS" for bytes nobody read that were thrown away.
                    Kept in memory until the end: for runs of minutes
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

int HandleSimCommandLine(int argc, const char* const* argv, SimOptions& options, std::FILE* out, std::FILE* err) {
  std::string mode = "default";
  std::string script;
  bool modeGiven = false;
  bool splitAtGiven = false;
  FrameData data = kDefaultData;
  PlaySettings& play = options.play;

  const std::vector<cli::Option> table = {
      cli::Flag("--verbose", "-v", play.verbose),
      {"--mode", "", true,
       [&](const std::string& value, std::string& why) {
         PlayMode parsed{};
         if (value != "default" && Scenario::ParseMode(value, parsed) != 0) {
           why = "unknown mode \"" + value + "\"";
           return -1;
         }
         mode = value;
         modeGiven = true;
         return 0;
       }},
      {"--data", "", true,
       [&](const std::string& value, std::string& why) {
         if (Scenario::ParseData(value, data) == 0) return 0;
         why = "--data needs five hex bytes, e.g. 12:34:56:78:9A, not \"" + value + "\"";
         return -1;
       }},
      cli::Ranged("--interval", 1, Scenario::kMaxDurationMs, "1 to 3600000 ms",
                  [&](long ms) { play.intervalMs = static_cast<int>(ms); }),
      cli::Ranged("--jitter", 0, 1000, "0 to 1000 ms", [&](long ms) { play.jitterMs = static_cast<int>(ms); }),
      cli::Ranged("--seed", 1, 4294967295L, "a whole number from 1 to 4294967295",
                  [&](long n) { play.seed = static_cast<uint32_t>(n); }),
      cli::Ranged("--count", 1, 1000000000, "a whole number of frames from 1", [&](long n) { play.count = n; }),
      cli::Ranged("--split-pause", 1, 60000, "1 to 60000 ms",
                  [&](long ms) { play.splitPauseMs = static_cast<int>(ms); }),
      cli::Ranged("--split-at", 1, 5, "1 to 5 bytes",
                  [&](long bytes) {
                    play.splitAt = static_cast<int>(bytes);
                    splitAtGiven = true;
                  }),
      cli::Ranged("--packet", 1, 1000, "1 to 1000 ms", [&](long ms) { play.packetMs = static_cast<int>(ms); }),
      cli::Text("--script", "phases, e.g. valid:2000,silence:1500", [&](const std::string& value) { script = value; }),
      cli::Text("--link", "a path", [&](const std::string& value) { options.linkPath = value; }),
      cli::Text("--trace", "a path",
                [&](const std::string& value) {
                  options.tracePath = value;
                  play.trace = true;
                }),
  };
  const cli::Program program{"norq-reader-sim", SimUsageLine(), SimHelpText(), nullptr};
  const int status = cli::HandleCommandLine(argc, argv, table, program, out, err);
  if (status != kRunSimulator) return status;
  // What the options make together.
  std::string error;
  if (!script.empty()) {
    if (modeGiven) return cli::BadArguments(program, "give either --mode or --script, not both", err);
    if (options.scenario.ParseScript(script, data, error) != 0) return cli::BadArguments(program, error, err);
  } else if (mode == "default") {
    options.scenario.SetDefault(data);
  } else {
    PlayMode parsed{};
    Scenario::ParseMode(mode, parsed);
    options.scenario.SetSingle(parsed, data);
  }
  if (splitAtGiven && !options.scenario.Plays(PlayMode::Split))
    return cli::BadArguments(program, "--split-at is for split frames: give --mode split or split phases", err);
  if (play.count > 0 && !options.scenario.SendsFrames())
    return cli::BadArguments(program, "--count would never be reached: nothing but silence is played", err);
  return kRunSimulator;
}

}  // namespace reader_sim
