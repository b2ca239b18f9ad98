#pragma once

#include <string>
#include <vector>

#include "linekit/sim_process.h"

namespace bench {

// Starts norq-reader-sim (simulatorPath) with args as sim and waits for the
// device it makes, as long as a busy machine may take: the device, or empty
// with why in error.
std::string StartSimulator(linekit::SimProcess& sim, const std::string& simulatorPath,
                           const std::vector<std::string>& args, std::string& error);

}  // namespace bench
