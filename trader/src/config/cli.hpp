#pragma once
// The `qorv-trader` command line.
#include "common/cli_exit.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace CLI {
class App;
}

namespace qorv::trader {

// Fields in declaration order. The banner shows `agents` and `seconds` as
// given; the main sequence decides which of them the file's values replace.
struct Args {
    // 0 keeps the configuration file's count.
    std::uint64_t agents = 200;
    // Only a value above 0 counts; 0, a negative value and NaN keep the
    // file's duration.
    double seconds = 30.0;
    // Used exactly as given; a relative path is taken from the working
    // directory when the file is read.
    std::string config = "config/trader.toml";
    bool no_engine = false;
    bool no_init = false;
    bool no_stop_engine = false;
    bool monitor = false;
    // The seed of every random draw of the run; absent, the file's, else one
    // drawn from the operating system's entropy.
    std::optional<std::uint64_t> seed;
    // The run's length in simulated ticks; 0 keeps the file's.
    std::uint64_t ticks = 0;
    // Whether --seconds was on the command line: a run with a length in
    // ticks has no wall-clock limit but one asked for.
    bool seconds_given = false;
    bool operator==(const Args&) const = default;
};

// A program that runs the trader's model: qorv-trader, or qorv-sim with the
// engine in the same process. Both take the run options (--agents,
// --seconds, --config, --monitor, --seed, --ticks) with the same checks and
// texts; what differs is declared here.
struct RunCommand {
    std::string_view name;
    std::string_view about;
    std::string_view version;
    // --no-engine, --no-init and --no-stop-engine: the start-up and the end of
    // the talk with an engine in another process.
    bool engine_switches = true;
    // The help texts of --config and --monitor, which name the trader's file
    // and its monitor where another program's could be meant.
    std::string_view config_help;
    std::string_view monitor_help;
    // Declares the program's own options, listed after --config. Those that
    // take a value get the run options' rule for a value that looks like an
    // option.
    std::function<void(CLI::App&)> add_options;
};

// qorv-trader's command line.
RunCommand trader_command();

// `argv[0]` is the program's own name. Writes nothing and logs nothing.
std::variant<Args, CliExit> parse_run_command(int argc, const char* const* argv, const RunCommand& command);

// qorv-trader's command line.
std::variant<Args, CliExit> parse_args(int argc, const char* const* argv);

// parse_args, printing the texts and ending the process on a CliExit.
Args parse_args_or_exit(int argc, const char* const* argv);

}  // namespace qorv::trader
