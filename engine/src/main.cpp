#include "common/log.hpp"
#include "config/cli.hpp"
#include "config/config.hpp"
#include "startup.hpp"

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace qorv::engine;

    // A reader of our log (or of --help) that goes away must cost us that
    // output, not the process and its open recording run: with SIGPIPE
    // ignored a write to a closed pipe fails with EPIPE and we go on.
    std::signal(SIGPIPE, SIG_IGN);

    // Help, version and a malformed command line end the process in here,
    // before logging exists.
    const Cli cli = parse_cli_or_exit(argc, argv);
    qorv::log::init_from_env();

    std::optional<Config> config = load_engine_config(cli.config);
    if (!config) return EXIT_FAILURE;

    // Monitoring updates then carry no book data; under --stdio none leave
    // the engine at all.
    if (cli.headless || cli.stdio) config->monitor.enabled = false;

    log_engine_settings(*config);
    return run_engine(*config, cli);
}
