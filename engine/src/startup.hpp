#pragma once
// What `main` hands over to once the command line, logging and the
// configuration are settled: the choice between ZeroMQ mode and stdio mode
// and the construction of the engine.
#include "config/cli.hpp"
#include "config/config.hpp"

namespace qorv::engine {

// `config` already has the command line's override applied (monitor off
// under --headless or --stdio). Returns the process's exit code.
int run_engine(const Config& config, const CliOptions& cli);

}  // namespace qorv::engine
