#pragma once
// The body of every real run: the one-process simulation, called in the
// run's own process with the run's two files, its seed, length and agent
// count; the summary is taken from what the simulation saw.
#include "sweep/run_entry.hpp"

namespace qorv::sweep {

RunBody simulation_body();

}  // namespace qorv::sweep
