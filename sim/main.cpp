#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/option_table.h"
#include "common/standard_descriptors.h"
#include "linekit/pty_pair.h"
#include "sim/device_link.h"
#include "sim/player.h"
#include "sim/sim_options.h"
#include "sim/stop_signal.h"
#include "transponder/printable_text.h"

using reader_sim::DeviceLink;
using reader_sim::Player;
using reader_sim::SimOptions;

namespace {

constexpr int kExitFailure = 1;

}  // namespace

int main(int argc, char** argv) {
  // Before the pseudo-terminal is made: as its master on a closed standard
  // output, the device's path would be written onto the line.
  shell::KeepStandardDescriptors();
  SimOptions options;
  const int optionsStatus = reader_sim::HandleSimCommandLine(argc, argv, options, stdout, stderr);
  if (optionsStatus != reader_sim::kRunSimulator) return optionsStatus;
  if (reader_sim::InstallStopSignals() != 0) {
    std::perror("norq-reader-sim: sigaction");
    return kExitFailure;
  }

  // Opened before anything is played, so a path that cannot be written is
  // said at once rather than after the run.
  std::FILE* trace = nullptr;
  if (!options.tracePath.empty() && (trace = std::fopen(options.tracePath.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "norq-reader-sim: cannot write the trace %s: %s\n",
                 transponder::PrintableText(options.tracePath).c_str(), std::strerror(errno));
    return kExitFailure;
  }

  linekit::PtyPair device;
  // A line nobody reads must not stall the player: writes fail with EAGAIN instead.
  if (device.Open() != 0 || device.SetNonBlockingWrites() != 0) {
    std::fprintf(stderr, "norq-reader-sim: cannot open a pseudo-terminal: %s\n", device.LastError().c_str());
    return kExitFailure;
  }
  DeviceLink link;
  if (!options.linkPath.empty() && link.Create(options.linkPath, device.SlavePath()) != 0) {
    std::fprintf(stderr, "norq-reader-sim: %s\n", transponder::PrintableText(link.LastError()).c_str());
    return kExitFailure;
  }
  // The link is in place before the path is out, so whoever waits for the
  // first line can use either at once.
  std::printf("%s\n", device.SlavePath().c_str());
  std::fflush(stdout);

  Player player(device, options.play);
  player.Play(options.scenario);
  if (options.play.verbose) {
    if (reader_sim::StopRequested())
      std::fprintf(stderr, "norq-reader-sim: stopped by signal %d after %ld frames\n", reader_sim::StopSignalNumber(),
                   player.FramesPlayed());
    else
      std::fprintf(stderr, "norq-reader-sim: %ld frames played\n", player.FramesPlayed());
  }
  link.Remove();
  device.Close();
  if (trace != nullptr) {
    const std::string text = player.Trace().Text();
    const bool written = std::fwrite(text.data(), 1, text.size(), trace) == text.size();
    if (std::fclose(trace) != 0 || !written) {
      std::fprintf(stderr, "norq-reader-sim: cannot write the trace %s\n",
                   transponder::PrintableText(options.tracePath).c_str());
      return kExitFailure;
    }
  }
  return 0;
}
