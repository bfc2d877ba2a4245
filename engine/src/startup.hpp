#pragma once
// What `main` hands over to once the command line and logging are settled:
// the configuration's load and its start-up lines, then the choice between
// ZeroMQ mode and stdio mode and the construction of the engine. A program
// that runs the engine in its own process (qorv-sim) loads the file the same
// way.
#include <optional>
#include <string>

#include "config/config.hpp"

namespace qorv::engine {

struct Cli;

// "QORV Exchange Engine starting...", "Config file: {}", then the file; one
// that cannot be loaded is logged as "Failed to load config: {}" and gives
// nothing (the program ends with status 1).
std::optional<Config> load_engine_config(const std::string& path);

// "Engine mode: {}" and "Price mode: {}, scale: {}".
void log_engine_settings(const Config& config);

// `config` already has the command line's override applied (monitor off
// under --headless or --stdio). Returns the process's exit code.
int run_engine(const Config& config, const Cli& cli);

}  // namespace qorv::engine
