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
#include "utility/random.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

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

void initialise_engine(CommandChannel& engine) {
    QORV_INFO(k_target, "Sending initialization commands to engine...");
    log_command("Reset", engine.send_command("Reset"));
    log_command("SetIntakeMode", engine.send_param_command({{"SetIntakeMode", {{"mode", "single"}}}}));
    log_command("SetFeedbackFreq", engine.send_param_command({{"SetFeedbackFreq", {{"frequency", "per_order"}}}}));
    log_command("SetFeedbackContent",
                engine.send_param_command(
                    {{"SetFeedbackContent", {{"content", nlohmann::json::array({"full_lob", "trades"})}}}}));
    log_command("Start", engine.send_command("Start"));
}

// In tick mode the engine's rule is continuous trading for the whole run, and
// every order it takes is answered (per-order feedback). Only then may the
// loop wait for every answer; a schedule's call auction drops, unanswered, an
// order that comes during its match.
bool engine_answers_every_order(CommandChannel& engine) {
    const Result<std::string, std::string> reply = engine.send_command("GetStatus");
    log_command("GetStatus", reply);
    std::string mode = "unknown";
    if (reply) {
        const nlohmann::json status = nlohmann::json::parse(*reply, nullptr, false);
        if (status.is_object() && status.contains("Status") && status["Status"].is_object() &&
            status["Status"].contains("mode") && status["Status"]["mode"].is_string()) {
            mode = status["Status"]["mode"].get<std::string>();
        }
    }
    if (mode == "Tick") {
        QORV_INFO(k_target,
                  "The engine runs in tick mode and answers every order: each answer is waited for, however late");
        return true;
    }
    QORV_WARN(k_target,
              "The engine's mode is {}, not tick: an answer late by 1 s is given up on, so this run may not repeat",
              mode);
    return false;
}

void stop_engine(CommandChannel& engine) { log_command("Stop", engine.send_command("Stop")); }

namespace {

// How long the first order may wait for the feedback subscription: an engine
// that is not there at all does not hold the run up for longer.
constexpr auto kFeedbackLiveLimit = std::chrono::seconds(5);
constexpr auto kSubscriptionSettle = std::chrono::milliseconds(300);

// The engine run; false when the connection cannot be set up.
bool run_engine(const Args& args, const TraderConfig& config, BaseModel& model, const RunSettings& settings,
                DecisionRng& decisions) {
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
    // Only a run with a length in ticks can repeat, so only it asks.
    const bool await_every_answer = settings.ticks != 0 && engine_answers_every_order(bridge);
    QORV_INFO(k_target, "Waiting for PUB/SUB warmup...");
    // The publisher drops what it sends before the subscription reaches it,
    // and the first answer lost would leave the first order unanswered. The
    // handshake says the subscription is on its way, however slow the
    // connection was to come up; the publisher takes it in once its I/O
    // thread has read it, which nothing on this side can see, so the pause
    // after the handshake gives that thread its time.
    if (!bridge.wait_feedback_live(kFeedbackLiveLimit)) {
        QORV_WARN(k_target, "The feedback subscription is not live after {}s: going on; answers sent before it is are "
                            "lost",
                  kFeedbackLiveLimit.count());
    }
    std::this_thread::sleep_for(kSubscriptionSettle);
    if (const std::uint32_t drained = bridge.drain_feedback(); drained != 0) {
        QORV_INFO(k_target, "Drained {} stale feedback messages", drained);
    }
    QORV_INFO(k_target, "Starting OutLet loop (ZMQ mode, {}s wall-clock)...", format_f64_plain(settings.seconds));
    run_zmq_loop(model, bridge, ZmqRun{settings.seconds, settings.ticks, await_every_answer, &decisions});
    if (!args.no_stop_engine) stop_engine(bridge);
    return true;
}

// The seed in force, drawn when none was asked for, and the line that lets
// any run be repeated.
std::uint64_t settle_seed(const Args& args, const RunSettings& settings) {
    const char* source = args.seed ? "--seed" : settings.seed ? "config" : "entropy";
    const std::uint64_t seed = settings.seed ? *settings.seed : entropy_seed();
    QORV_INFO(k_target, "Random draws seeded seed={} source={}", seed, source);
    return seed;
}

void log_run_length(const RunSettings& settings) {
    if (settings.ticks == 0) return;
    const std::string simulated = format_f64_plain(static_cast<double>(settings.ticks) / kTicksPerSecond);
    if (std::isinf(settings.seconds) && settings.seconds > 0) {
        QORV_INFO(k_target, "Run length: {} ticks ({}s of simulated time), no wall-clock limit", settings.ticks,
                  simulated);
    } else {
        QORV_INFO(k_target,
                  "Run length: {} ticks ({}s of simulated time), or {}s of wall-clock time if that comes first",
                  settings.ticks, simulated, format_f64_plain(settings.seconds));
    }
}

}  // namespace

RunMode run_mode(const Args& args) noexcept {
    return args.no_engine && args.no_init ? RunMode::NoEngine : RunMode::Engine;
}

RunSettings settle_run(const Args& args, TraderConfig& config) noexcept {
    if (args.agents != 0) config.general.agents = args.agents;
    RunSettings settings;
    settings.ticks = args.ticks != 0 ? args.ticks : config.general.ticks;
    if (settings.ticks != 0 && !args.seconds_given) {
        settings.seconds = std::numeric_limits<double>::infinity();
    } else {
        // NaN fails the comparison and falls back to the file as well.
        settings.seconds = args.seconds > 0.0 ? args.seconds : config.general.seconds;
    }
    settings.seed = args.seed ? args.seed : config.general.seed;
    return settings;
}

std::optional<TraderStart> start_trader(const Args& args) {
    Result<TraderConfig, std::string> loaded = read_trader_config(args.config);
    if (!loaded) {
        QORV_ERROR(k_target, "Failed to load config '{}': {}", args.config, loaded.error());
        return std::nullopt;
    }
    TraderConfig config = std::move(*loaded);

    const RunSettings settings = settle_run(args, config);
    QORV_INFO(k_target, "Config loaded: {} agents, {}s, engine={}:{}", config.general.agents,
              format_f64_plain(settings.seconds), config.engine.host, config.engine.order_port);

    if (Result<void, std::string> runnable = check_runnable(config); !runnable) {
        QORV_ERROR(k_target, "{}", runnable.error());
        return std::nullopt;
    }

    BaseModel model = new_base_model(config);
    QORV_INFO(k_target, "BaseModel initialized: {} agents, {} shares", model.agent_count, model.share_count);
    log_run_length(settings);
    // Every random draw of the run follows from this seed: the model's and
    // the scheduler's streams have fixed keys, the decisions this one.
    const std::uint64_t seed = settle_seed(args, settings);

    SharedSnapshot snapshot = make_shared_snapshot(config.general.agents);
    CommandQueue commands = make_command_queue();
    // Without an engine no run loop drains the queue, so it refuses model
    // commands rather than keep them.
    commands->accepting = run_mode(args) == RunMode::Engine;
    if (args.monitor) {
        start_monitor_threads(snapshot, commands);
        QORV_INFO(k_target, "Monitor interface started pub_port={} rep_port={}", kMonitorPubPort, kMonitorRepPort);
    }
    model.snapshot = std::move(snapshot);
    model.commands = std::move(commands);
    return TraderStart{std::move(config), settings, std::move(model), seed, seeded_decision_rng(seed)};
}

int run_trader(const Args& args) {
    log_banner(args);
    std::optional<TraderStart> start = start_trader(args);
    if (!start) return 1;
    auto& [config, settings, model, seed, decisions] = *start;

    if (run_mode(args) == RunMode::NoEngine) {
        QORV_WARN(k_target, "Running in NO-ZMQ mode (no_engine + no_init)");
        QORV_INFO(k_target, "Starting OutLet loop (no ZMQ, {}s)...", format_f64_plain(settings.seconds));
        run_no_zmq_loop(model, NoZmqRun{settings.seconds, std::nullopt, nullptr, &decisions, settings.ticks});
    } else if (!run_engine(args, config, model, settings, decisions)) {
        return 1;
    }

    QORV_INFO(k_target, "qorv-trader finished successfully");
    return 0;
}

}  // namespace qorv::trader
