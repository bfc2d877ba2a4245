// qorv-sim: the exchange engine and the agent population in one process.
#include <csignal>

#include "common/log.hpp"
#include "shutdown_signals.hpp"
#include "sim/cli.hpp"
#include "sim/run_sim.hpp"

int main(int argc, char** argv) {
    using namespace qorv::sim;

    // A reader of our log that goes away must cost us that output, not the
    // open recorded run.
    std::signal(SIGPIPE, SIG_IGN);
    // The log is the program's output, as the trader's is.
    qorv::log::init_from_env(qorv::log::Sink::StandardOutput);
    // Help, version and a malformed command line end the process in here.
    SimOptions options = parse_sim_args_or_exit(argc, argv);

    // Before any other thread starts, so that every one inherits the mask:
    // Ctrl-C and SIGTERM end the run at its next pass, and the run is closed;
    // a second one ends the process at once.
    const qorv::engine::ShutdownSignals signals = qorv::engine::ShutdownSignals::install();
    options.stop = signals.requested();

    const SimResult result = run_sim(options);
    if (result.exit_status != 0) return result.exit_status;
    if (result.run_dir) {
        QORV_INFO("qorv_sim", "qorv-sim finished: {} orders, {} trades, recorded in {}", result.orders, result.trades,
                  result.run_dir->string());
    } else {
        QORV_INFO("qorv_sim", "qorv-sim finished: {} orders, {} trades, no run recorded", result.orders,
                  result.trades);
    }
    return 0;
}
