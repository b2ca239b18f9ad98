/*
 * Launches the simulator process and hands back the first line read from it as the device.
 */
#include "bench/start_simulator.h"

namespace bench {

std::string StartSimulator(linekit::SimProcess& sim, const std::string& simulatorPath,
                           const std::vector<std::string>& args, std::string& error) {
  if (sim.Start(simulatorPath, args) != 0) {
    error = "cannot start " + simulatorPath;
    return {};
  }
  const std::string device = sim.ReadFirstLine(20000);
  // On success error keeps its old content, so callers test the returned string.
  if (device.empty()) error = "no device from the simulator: " + sim.StderrText();
  return device;
}

}  // namespace bench
