#include "app/main_sequence.hpp"

#include "app/engine_setup.hpp"

#include "common/log.hpp"
#include "common/text_format.hpp"
#include "config/trader_config.hpp"
#include "config/validation.hpp"
#include "model/base_model.hpp"
#include "model/no_zmq_loop.hpp"
#include "model/zmq_bridge.hpp"
#include "model/zmq_loop.hpp"
#include "monitor/monitor_responder.hpp"

#include <chrono>
#include <thread>

namespace qorv::trader {

namespace {

constexpr const char* k_target = "qorv_trader";

void log_banner(const Args& args) {
    const std::string rule(56, '=');
    QORV_INFO(k_target, "{}", rule);
    QORV_INFO(k_target, "  QORV Main ABM Trader (Native)");
    QORV_INFO(k_target, "  {} agents, {}s wall-clock", args.agents, format_f64_plain(args.seconds));
    QORV_INFO(k_target, "{}", rule);
}

void log_command(std::string_view name, const Result<std::string, std::string>& reply) {
    if (reply) {
        QORV_INFO(k_target, "{} reply: {}", name, *reply);
    } else {
        QORV_WARN(k_target, "{} failed: {}", name, reply.error());
    }
}

}  // namespace

void initialise_engine(ZmqBridge& bridge) {
    QORV_INFO(k_target, "Sending initialization commands to engine...");
    log_command("Reset", bridge.send_command("Reset"));
    log_command("SetIntakeMode", bridge.send_param_command({{"SetIntakeMode", {{"mode", "single"}}}}));
    log_command("SetFeedbackFreq", bridge.send_param_command({{"SetFeedbackFreq", {{"frequency", "per_order"}}}}));
    log_command("SetFeedbackContent",
                bridge.send_param_command(
                    {{"SetFeedbackContent", {{"content", nlohmann::json::array({"full_lob", "trades"})}}}}));
    log_command("Start", bridge.send_command("Start"));
}

namespace {

// The engine run; false when the connection cannot be set up.
bool run_engine(const Args& args, const TraderConfig& config, BaseModel& model, double seconds) {
    ZmqBridge bridge(config.engine.host, config.engine.order_port, config.engine.feedback_port,
                     config.engine.control_port);
    if (auto connected = bridge.connect(); !connected) {
        QORV_ERROR(k_target, "Failed to connect ZMQ: {}", connected.error());
        return false;
    }
    if (args.no_init) {
        QORV_INFO(k_target, "Skipping init commands (--no-init)");
    } else {
        initialise_engine(bridge);
    }
    QORV_INFO(k_target, "Waiting for PUB/SUB warmup...");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (const std::uint32_t drained = bridge.drain_feedback(); drained != 0) {
        QORV_INFO(k_target, "Drained {} stale feedback messages", drained);
    }
    QORV_INFO(k_target, "Starting OutLet loop (ZMQ mode, {}s wall-clock)...", format_f64_plain(seconds));
    run_zmq_loop(model, bridge, seconds);
    if (!args.no_stop_engine) log_command("Stop", bridge.send_command("Stop"));
    return true;
}

}  // namespace

RunMode run_mode(const Args& args) noexcept {
    return args.no_engine && args.no_init ? RunMode::NoEngine : RunMode::Engine;
}

double settle_run(const Args& args, TraderConfig& config) noexcept {
    if (args.agents != 0) config.general.agents = args.agents;
    // NaN fails the comparison and falls back to the file as well.
    return args.seconds > 0.0 ? args.seconds : config.general.seconds;
}

int run_trader(const Args& args) {
    log_banner(args);

    Result<TraderConfig, std::string> loaded = read_trader_config(args.config);
    if (!loaded) {
        QORV_ERROR(k_target, "Failed to load config '{}': {}", args.config, loaded.error());
        return 1;
    }
    TraderConfig config = std::move(*loaded);

    const double seconds = settle_run(args, config);
    QORV_INFO(k_target, "Config loaded: {} agents, {}s, engine={}:{}", config.general.agents,
              format_f64_plain(seconds), config.engine.host, config.engine.order_port);

    if (Result<void, std::string> runnable = check_runnable(config); !runnable) {
        QORV_ERROR(k_target, "{}", runnable.error());
        return 1;
    }

    BaseModel model = new_base_model(config);
    QORV_INFO(k_target, "BaseModel initialized: {} agents, {} shares", model.agent_count, model.share_count);

    SharedSnapshot snapshot = make_shared_snapshot(config.general.agents);
    CommandQueue commands = make_command_queue();
    // Without an engine no run loop drains the queue, so it refuses model
    // commands rather than keep them.
    commands->accepting = run_mode(args) == RunMode::Engine;
    if (args.monitor) {
        start_monitor_threads(snapshot, commands);
        QORV_INFO(k_target, "Monitor interface started pub_port={} rep_port={}", kMonitorPubPort, kMonitorRepPort);
    }
    model.snapshot = snapshot;
    model.commands = commands;

    if (run_mode(args) == RunMode::NoEngine) {
        QORV_WARN(k_target, "Running in NO-ZMQ mode (no_engine + no_init)");
        QORV_INFO(k_target, "Starting OutLet loop (no ZMQ, {}s)...", format_f64_plain(seconds));
        run_no_zmq_loop(model, seconds);
    } else if (!run_engine(args, config, model, seconds)) {
        return 1;
    }

    QORV_INFO(k_target, "qorv-trader finished successfully");
    return 0;
}

}  // namespace qorv::trader
