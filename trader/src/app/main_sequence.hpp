#pragma once
// The program entry's sequence once logging and the command line are
// settled: banner, configuration, run settings, start-up checks, then the
// model and the run in the mode the command line selects.
#include "config/cli.hpp"
#include "config/params.hpp"

#include <cstdint>
#include <optional>

namespace qorv::trader {

// The run without an engine needs both switches; --no-engine alone changes
// nothing.
enum class RunMode : std::uint8_t { Engine, NoEngine };
RunMode run_mode(const Args& args) noexcept;

// How long a run lasts and what it draws from, settled from the command line
// and the file.
struct RunSettings {
    // The wall-clock limit of an engine run, the simulated one of a run
    // without an engine; infinity for none.
    double seconds = 0.0;
    // The tick at which the run ends; 0 for none.
    std::uint64_t ticks = 0;
    // The seed asked for, on the command line or in the file; absent, the
    // run draws one.
    std::optional<std::uint64_t> seed;
    bool operator==(const RunSettings&) const = default;
};

// Settles the run from the command line and the file: the effective agent
// count is written into `config` (so the model built from it sees it); the
// rest is returned and never written back. A run with a length in ticks has
// no wall-clock limit unless --seconds asks for one: a budget the user did
// not ask for would cut a repeatable run short on a slow machine.
RunSettings settle_run(const Args& args, TraderConfig& config) noexcept;

// Runs the program from the parsed command line; returns the exit status.
int run_trader(const Args& args);

}  // namespace qorv::trader
