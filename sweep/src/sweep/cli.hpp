#pragma once
// The command line of qorv-sweep: its subcommands and their options, handed
// over to commands.hpp, slurm.hpp and report.hpp. The run's body is the
// caller's: the simulation for the program itself.
#include "sweep/run_entry.hpp"

namespace qorv::sweep {

// Parses the command line and runs the subcommand; gives the exit status.
int sweep_main(int argc, char** argv, const RunBody& body);

}  // namespace qorv::sweep
