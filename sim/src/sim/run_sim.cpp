#include "sim/run_sim.hpp"

#include <utility>

#include "app/engine_setup.hpp"
#include "app/main_sequence.hpp"
#include "common/log.hpp"
#include "model/zmq_loop.hpp"
#include "sim/in_process_exchange.hpp"
#include "sim/monitor_outlet.hpp"
#include "startup.hpp"

namespace qorv::sim {

namespace {

constexpr const char* log_target = "qorv_sim";

// The engine's file as qorv-engine loads it, then what qorv-sim cannot run as
// the file asks; nothing when the run cannot go ahead (logged).
std::optional<engine::Config> load_engine_file(const std::string& path) {
    std::optional<engine::Config> config = engine::load_engine_config(path);
    if (!config) return std::nullopt;
    if (Result<void> runs = check_sim_runs(*config); !runs) {
        QORV_ERROR(log_target, "{}: {}", path, runs.error());
        return std::nullopt;
    }
    // Blocking holds nobody up here: no peer in another process waits on
    // the engine, and the run only waits for its writers.
    if (config->persistence.overflow_policy == engine::OverflowPolicy::Drop) {
        QORV_WARN(log_target,
                  "{}: [persistence] overflow_policy = \"drop\" would lose rows whenever the writers fall behind: "
                  "qorv-sim records with \"block\" instead, which only slows the run down",
                  path);
        config->persistence.overflow_policy = engine::OverflowPolicy::Block;
    }
    engine::log_engine_settings(*config);
    return config;
}

}  // namespace

Result<void> check_sim_runs(const engine::Config& config) {
    if (config.engine.mode == engine::EngineMode::Schedule && config.schedule.clock == engine::ScheduleClock::Wall) {
        return unexpected(std::string(
            "[engine] mode = \"schedule\" on the wall clock is not supported: qorv-sim runs tick mode or a trading "
            "day on the simulation's clock ([schedule] clock = \"ticks\"), as fast as the machine goes"));
    }
    return {};
}

SimResult run_sim(const SimOptions& options) {
    QORV_INFO(log_target, "QORV one-process simulation: the engine and the trader on one thread");
    SimResult result;
    result.exit_status = 1;
    std::optional<engine::Config> config = load_engine_file(options.engine_config);
    if (!config) return result;
    std::optional<trader::TraderStart> start = trader::start_trader(options.trader);
    if (!start) return result;
    auto& [trader_config, settings, model, seed, decisions] = *start;
    result.seed = seed;

    // Declared before the exchange, whose engine holds its sender: the
    // publisher ends once the engine is gone.
    std::optional<MonitorOutlet> monitor;
    std::optional<Sender<engine::MonitorUpdate>> monitor_updates;
    if (config->monitor.enabled) {
        auto [outlet, sender] = MonitorOutlet::start(config->network.monitor_endpoint);
        monitor.emplace(std::move(outlet));
        monitor_updates.emplace(std::move(sender));
    }
    Result<InProcessExchange> exchange =
        InProcessExchange::create(*config, std::move(monitor_updates), options.row_group_journal);
    if (!exchange) {
        QORV_ERROR(log_target, "{}", exchange.error());
        return result;
    }

    if (options.on_feedback) exchange->observe_feedback(options.on_feedback);
    trader::initialise_engine(*exchange);
    // Only a run with a length in ticks can repeat, so only it asks, as the
    // networked trader does; and a trading day, which here is always on the
    // simulation's clock: without the day's end the run would go on past its
    // last session to the wall-clock budget, every order refused.
    const bool asks_the_clock = settings.ticks != 0 || config->engine.mode == engine::EngineMode::Schedule;
    const trader::EngineClock clock = asks_the_clock ? trader::ask_engine_clock(*exchange) : trader::EngineClock{};
    const trader::ZmqLoopStats stats =
        trader::run_zmq_loop(model, *exchange,
                             trader::ZmqRun{.seconds = settings.seconds,
                                            .ticks = settings.ticks,
                                            .await_every_answer = clock.answers_every_order,
                                            .decisions = &decisions,
                                            .stop = options.stop.get(),
                                            .mode = "one process",
                                            .drives_the_day = clock.follows_stamps,
                                            .day_end = clock.day_end});

    const engine::Engine& engine = exchange->engine();
    if (engine.persistence_runtime && engine.persistence_runtime->run) {
        result.run_dir = engine.persistence_runtime->run->run_dir;
    }
    result.orders = stats.orders_sent;
    result.trades = engine.total_trades;
    trader::stop_engine(*exchange);
    result.exit_status = 0;
    return result;
}

}  // namespace qorv::sim
