#pragma once
// The `qorv-sim` command line: the trader's run options, with the same checks
// and texts as qorv-trader's (--agents, --seconds, --config, --monitor,
// --seed, --ticks), and the engine's file (--engine-config). The switches of
// the talk with an engine in another process are not among them.
#include <variant>

#include "common/cli_exit.hpp"
#include "sim/run_sim.hpp"

namespace qorv::sim {

// `argv[0]` is the program's own name. Writes nothing and logs nothing; the
// options come back without a stop.
std::variant<SimOptions, CliExit> parse_sim_args(int argc, const char* const* argv);

// parse_sim_args, printing the texts and ending the process on a CliExit.
SimOptions parse_sim_args_or_exit(int argc, const char* const* argv);

}  // namespace qorv::sim
