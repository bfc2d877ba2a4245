#pragma once
// The program entry's sequence once logging and the command line are
// settled: banner, configuration, run settings, start-up checks, then the
// model and the run in the mode the command line selects.
#include "config/cli.hpp"
#include "config/params.hpp"
#include "model/base_model.hpp"
#include "utility/random.hpp"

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

// What the start-up has built when the run can begin: the file read and
// checked, the run settled, the model built with its shared snapshot and
// command queue (and the monitor threads serving them under --monitor), and
// the decision generator seeded with the seed in force, logged.
struct TraderStart {
    TraderConfig config;
    RunSettings settings;
    BaseModel model;
    std::uint64_t seed = 0;
    DecisionRng decisions;
};

// The start-up every run of the model goes through, whatever engine it
// trades with: from reading the file to the seed's log line. Nothing when
// the file cannot be loaded or the trader cannot run with it; the error is
// logged, and the program ends with status 1.
std::optional<TraderStart> start_trader(const Args& args);

// Runs the program from the parsed command line; returns the exit status.
int run_trader(const Args& args);

}  // namespace qorv::trader
