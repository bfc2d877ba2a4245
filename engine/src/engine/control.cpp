/*
 * Dispatches control commands by type and carries out the four that change the engine's life
 * state. A command enters through handle_control_command, which routes it to a local handler, to
 * the schedule or subscription code, or to an apply_command overload. The local handlers set the
 * life state first and answer through the engine's io; those other than Start then force a
 * monitoring update.
 */
#include "engine/control.hpp"

#include <utility>

#include "common/log.hpp"
#include "engine/control_commands.hpp"
#include "engine/engine.hpp"
#include "engine/monitoring.hpp"
#include "engine/schedule.hpp"
#include "engine/schedule_document.hpp"
#include "messages/command_response.hpp"
#include "persistence/persistence.hpp"
#include "subscription/commands.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine::engine::control";

void reply(Engine& engine, CommandResponse response) { engine.io->send_response(std::move(response)); }

void reply_ok(Engine& engine, std::string message) { reply(engine, response::Ok{std::move(message)}); }

// A persistence failure here is only logged: the engine still runs and the client still gets Ok.
void handle(Engine& engine, const cmd::Start&) {
    engine.life_state = LifeState::Running;
    derive_rule_on_start(engine);
    // A Start while a run is open keeps that run: clients initialise the
    // engine with Reset then Start, and a second run per Start would leave
    // the first one behind, to be marked crashed by a later engine.
    if (!persistence_run_open(engine)) {
        if (auto started = start_persistence(engine); !started) {
            QORV_ERROR(log_target, "start_persistence failed: {}", started.error());
        }
    }
    reply_ok(engine, "Engine started");
}

void handle(Engine& engine, const cmd::Pause&) {
    // Only Running turns into Paused. A stopped engine stays stopped, though the answer is Ok
    // either way.
    if (engine.life_state == LifeState::Running) engine.life_state = LifeState::Paused;
    reply_ok(engine, "Engine paused");
    force_monitor_update(engine);
}

void handle(Engine& engine, const cmd::Resume&) {
    // Lifts Paused only, so Resume cannot stand in for Start, which also derives the rule and
    // opens a persistence run.
    if (engine.life_state == LifeState::Paused) engine.life_state = LifeState::Running;
    reply_ok(engine, "Engine resumed");
    force_monitor_update(engine);
}

void handle(Engine& engine, const cmd::Stop&) {
    engine.life_state = LifeState::Stopped;
    log_day_stop(engine);
    stop_persistence(engine);
    reply_ok(engine, "Engine stopped");
    force_monitor_update(engine);
}

}  // namespace

bool handle_control_command(Engine& engine, ControlCommand command) {
    const bool is_start = std::holds_alternative<cmd::Start>(command);
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, cmd::Start> || std::is_same_v<C, cmd::Pause> ||
                          std::is_same_v<C, cmd::Resume> || std::is_same_v<C, cmd::Stop>) {
                handle(engine, c);
            } else if constexpr (std::is_same_v<C, cmd::SetSchedule>) {
                reply(engine, handle_set_schedule(engine, c.json));
            } else if constexpr (std::is_same_v<C, cmd::SetSubscription>) {
                reply(engine, handle_set_subscription(engine, c));
            } else {
                // Each remaining command type needs an apply_command overload; one without it
                // fails to compile here instead of being ignored at run time.
                apply_command(engine, c);
            }
        },
        command);
    return is_start;
}

}  // namespace qorv::engine
