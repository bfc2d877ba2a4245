/*
 * Lets the trader's command-line parser do the work with one option of the engine's added, then
 * joins what it read and the engine's path into one SimOptions.
 */
#include "sim/cli.hpp"

#include <CLI/CLI.hpp>

namespace qorv::sim {

std::variant<SimOptions, CliExit> parse_sim_args(int argc, const char* const* argv) {
    // Starts as SimOptions' own default, which stands when the option is not given.
    std::string engine_config = SimOptions{}.engine_config;
    const trader::RunCommand command{
        "qorv-sim",
        "QORV one-process simulation: the exchange engine and the trader model on one thread",
        "0.1.0",
        false,
        "Path to the trader's TOML config file",
        "Enable the trader's monitor interface (PUB :6555, REP :6558)",
        [&engine_config](CLI::App& app) {
            // With the Throw policy a repeated --engine-config is a parse error, so no value
            // silently wins over another.
            app.add_option("--engine-config", engine_config,
                           "Path to the engine's TOML config file, tick mode only [default: config/default.toml]")
                ->option_text("ENGINE_CONFIG")
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        },
    };
    std::variant<trader::Args, CliExit> parsed = trader::parse_run_command(argc, argv, command);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return std::move(*exit);
    // The path is moved out only here, after the parse has written it through the captured
    // reference.
    return SimOptions{std::move(engine_config), std::get<trader::Args>(std::move(parsed)), nullptr};
}

SimOptions parse_sim_args_or_exit(int argc, const char* const* argv) {
    std::variant<SimOptions, CliExit> parsed = parse_sim_args(argc, argv);
    if (auto* options = std::get_if<SimOptions>(&parsed)) return std::move(*options);
    exit_with(std::get<CliExit>(parsed));
}

}  // namespace qorv::sim
