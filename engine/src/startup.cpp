#include "startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "config/cli.hpp"
#include "engine/engine.hpp"
#include "engine/run_loops.hpp"
#include "shutdown_signals.hpp"
#include "stdio_protocol.hpp"
#include "zmq_gateway.hpp"

namespace qorv::engine {

std::optional<Config> load_engine_config(const std::string& path) {
    QORV_INFO("qorv_engine", "QORV Exchange Engine starting...");
    QORV_INFO("qorv_engine", "Config file: {}", path);
    auto loaded = Config::load(path);
    if (!loaded) {
        QORV_ERROR("qorv_engine", "Failed to load config: {}", loaded.error().display());
        return std::nullopt;
    }
    return std::move(*loaded);
}

void log_engine_settings(const Config& config) {
    QORV_INFO("qorv_engine", "Engine mode: {}", engine_mode_variant_name(config.engine.mode));
    QORV_INFO("qorv_engine", "Price mode: {}, scale: {}", price_mode_variant_name(config.matching.price_mode),
              config.matching.price_scale);
}

int run_engine(const Config& config, const Cli& cli) {
    if (cli.stdio) {
        QORV_INFO("qorv_engine", "Running in stdio mode (legacy)");
        // Before the engine starts its threads, so that they inherit the mask.
        const ShutdownSignals signals = ShutdownSignals::install();
        const int status = run_stdio_loop(config, 0, 1, signals.requested());
        QORV_INFO("qorv_engine", "Engine stopped.");
        return status;
    }

    QORV_INFO("qorv_engine", "Running in ZMQ mode");
    // Before the gateway starts its threads, so that they inherit the mask.
    const ShutdownSignals signals = ShutdownSignals::install();
    // The gateway's threads are never joined: once the Stop that a signal
    // asked for has closed the run, leave without exit handlers.
    auto io = std::make_unique<StopOnSignalIo>(std::make_unique<ZmqGateway>(ZmqGateway::start(config.network)),
                                               signals.requested(), [] {
                                                   std::fflush(stderr);
                                                   std::_Exit(EXIT_SUCCESS);
                                               });
    auto engine = Engine::create(config, std::move(io), system_platform());
    if (!engine) {
        // The gateway's threads are running and are never joined: leave at
        // once, without running exit handlers that could wait on them.
        std::fprintf(stderr, "%s\n", engine.error().c_str());
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    engine_run_blocking(*engine);
}

}  // namespace qorv::engine
