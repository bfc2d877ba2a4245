#include "engine/run_loops.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <utility>

#include "call_auction.hpp"
#include "common/log.hpp"
#include "common/rate_gate.hpp"
#include "engine/control.hpp"
#include "engine/feedback.hpp"
#include "engine/monitoring.hpp"
#include "engine/order_processing.hpp"
#include "engine/schedule.hpp"
#include "persistence/persistence.hpp"
#include "subscription/emission.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine::engine::main_loop";

constexpr std::uint8_t reject_late = 1;
constexpr std::uint8_t reject_by_rule = 2;
constexpr std::uint8_t reject_cancel_forbidden = 3;

// While orders keep coming, the monitor's clock is read once per this many
// orders instead of after each: a clock read costs as much as a small order.
// An update that falls due meanwhile leaves at most 31 orders late (a few
// microseconds at full speed, against an interval of at least 10 ms) and
// counts those orders; nothing is lost. Idle passes and batch ends still
// look every time.
constexpr std::uint32_t orders_per_monitor_check = 32;

// `idle`: a pass that took no input, and whose look at the rows waiting for
// their writer is the only one until input comes.
void housekeeping(Engine& engine, std::uint64_t now, bool idle = false) {
    check_feedback_trigger(engine, now);
    engine.orders_since_monitor_check = 0;
    publish_monitor_update(engine, now);
    flush_persistence_batches(engine, now, idle);
}

// An idle engine whose clock stands still (tick mode, where it follows the
// orders, or a schedule clock at speed NaN) has nothing to do until input
// comes or one of the deadlines counted on the monotonic clock falls due:
// the monitoring update and the wall-clock bound of rows waiting for their
// writer. Feedback and subscription intervals, and the flush interval, are
// counted in engine time, which does not move meanwhile.
void wait_for_input_or_deadline(Engine& engine) {
    using std::chrono::nanoseconds;
    const nanoseconds due_in = std::min(monitor_update_due_in(engine), pending_rows_due_in(engine));
    if (due_in <= nanoseconds::zero()) return;  // the next pass's housekeeping takes it
    if (engine.idle_for < engine.input_watch) {
        // A watch that a deadline cuts short goes on after it.
        const nanoseconds watch = std::min(engine.input_watch - engine.idle_for, due_in);
        if (engine.io->await_input(watch)) {
            engine.input_watch = busy_watch;
            engine.idle_for = nanoseconds::zero();
        } else {
            engine.idle_for += watch;
        }
        return;
    }
    const auto asleep_at = engine.platform->now();
    const bool woken = engine.io->wait_for_input(due_in);
    engine.idle_for += engine.platform->now() - asleep_at;
    if (woken) {
        engine.input_watch = engine.idle_for < busy_watch ? nanoseconds(busy_watch) : nanoseconds(idle_watch);
        engine.idle_for = nanoseconds::zero();
    }
}

// The housekeeping after a continuous order: as housekeeping(), with the
// monitor's due check spaced out.
void order_housekeeping(Engine& engine, std::uint64_t now) {
    check_feedback_trigger(engine, now);
    if (++engine.orders_since_monitor_check >= orders_per_monitor_check) {
        engine.orders_since_monitor_check = 0;
        publish_monitor_update(engine, now);
    }
    // Without a persistence run the flush has nothing to do: looked at here,
    // an order costs no call for it.
    if (engine.persistence_runtime) flush_persistence_batches(engine, now);
}

// Shows the book the orders the transport already holds, each at the
// book's three look-ahead distances; `lookahead_shown[step]` counts the
// leading ones already shown at that step. A hint changes nothing, so one
// that misses its order costs only time.
void hint_upcoming_orders(Engine& engine) {
    if (!engine.book.lookahead_pays()) {
        engine.lookahead_shown = {};
        return;
    }
    const std::span<const OrderInput> upcoming = engine.io->upcoming_orders();
    // An order's preview is made once, at its first step, and kept for the
    // next two in a slot chosen by where the transport holds the order:
    // converting its price at every step cost more than the hints gained.
    auto preview = [&](const OrderInput& item, const SubmitOrder& order) -> const OrderBook::Preview& {
        auto& kept = engine.lookahead_previews[reinterpret_cast<std::uintptr_t>(&item) / sizeof(OrderInput) %
                                               engine.lookahead_previews.size()];
        if (kept.item == &item && kept.preview.order_id == order.order_id) return kept.preview;
        kept.item = &item;
        kept.preview = OrderBook::Preview{.order_id = order.order_id, .side = order.side};
        if (order.order_type_code == order_type_cancel) {
            kept.preview.is_cancel = true;
        } else if (order.market_limit == MarketLimit::Limit) {
            kept.preview.is_limit = true;
            kept.preview.price = price_to_ticks(order.price, engine.price_scale);
        }
        return kept.preview;
    };
    auto show = [&](std::size_t step, std::size_t distance, auto&& hint) {
        std::size_t& shown = engine.lookahead_shown[step];
        // One order left the front since the last pass.
        std::size_t next = std::min(shown == 0 ? 0 : shown - 1, upcoming.size());
        const std::size_t wanted = std::min(distance, upcoming.size());
        for (; next < wanted; ++next) {
            if (const auto* order = std::get_if<SubmitOrder>(&upcoming[next])) hint(preview(upcoming[next], *order));
        }
        shown = next;
    };
    const OrderBook& book = engine.book;
    show(0, OrderBook::lookahead_far, [&](const OrderBook::Preview& p) { book.prefetch_far(p); });
    show(1, OrderBook::lookahead_near, [&](const OrderBook::Preview& p) { book.prefetch_near(p); });
    show(2, OrderBook::lookahead_close, [&](const OrderBook::Preview& p) { book.prefetch_close(p); });
}

void take_batch_end(Engine& engine, const BatchEnd& batch_end) {
    if (engine.mode == EngineMode::Tick && batch_end.timestamp != 0) {
        engine.passive_time_us = batch_end.timestamp;
    } else if (engine.clock == ScheduleClock::Ticks) {
        // A sender with nothing to trade moves the day on this way; a stamp
        // behind the clock moves nothing.
        follow_stamp(engine, batch_end.timestamp);
    }
    const std::uint64_t now = engine.now_us();
    if (engine.feedback.frequency == LegacyFrequency::PerBatch && engine.feedback_pending) {
        emit_feedback(engine, now, engine.book.sequence);
    }
    subscription_batch_end(engine, now);
    housekeeping(engine, now);
}

// An order stamped before the phase that runs began, on the simulation's
// clock: it belongs to a phase that is over. Refused, and the refusal sent
// at once, as under continuous trading its frequency could hold it back.
void refuse_late(Engine& engine, const SubmitOrder& order) {
    const std::uint64_t now = engine.now_us();
    if (const std::optional<std::uint64_t> held_back = engine.late_stamp_warnings.pass()) {
        QORV_WARN(log_target,
                  "order {} of trader {} is stamped at tick {}, before the phase that began at tick {}: refused as "
                  "late (code 1){}",
                  order.order_id, order.trader_id, order.timestamp, us_to_ticks(engine.phase_began_us),
                  held_back_note(*held_back));
    }
    push_rejection(engine, Rejection{order.order_id, order.trader_id, reject_late, order.timestamp, now});
    emit_feedback(engine, now, engine.book.sequence);
    housekeeping(engine, now);
}

void take_order(Engine& engine, const SubmitOrder& order) {
    if (engine.mode == EngineMode::Tick) {
        if (engine.total_trades % 1000 == 0) {
            QORV_INFO(log_target, "Passive Clock Ingress: order_id={}, ts={}", order.order_id, order.timestamp);
        }
        engine.passive_time_us = order.timestamp;
    } else if (engine.clock == ScheduleClock::Ticks && !follow_stamp(engine, order.timestamp)) {
        refuse_late(engine, order);
        return;
    }
    // Continuous trading is nearly every order the engine sees: it goes
    // straight to processing, and the engine time read for it serves the
    // housekeeping too (nothing in processing moves either clock).
    if (is_continuous(engine.rule)) {
        const std::uint64_t now = engine.now_us();
        const std::uint64_t sequence = ++engine.book.sequence;
        process_order_continuous(engine, incoming_from_submit(order, engine.price_scale, now, sequence));
        order_housekeeping(engine, now);
        return;
    }
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, rule::Continuous>) {
                // Taken above.
            } else if constexpr (std::is_same_v<R, rule::PoolCollect>) {
                pool_intake(engine, order, engine.now_us());
            } else if constexpr (std::is_same_v<R, rule::PoolMatch>) {
                if (engine.clock == ScheduleClock::Ticks) {
                    // Every order is answered on this clock, so that a trader
                    // in lock-step never waits for an answer that cannot come:
                    // the match takes no orders, as a closed market takes none.
                    push_rejection(engine, Rejection{order.order_id, order.trader_id, reject_by_rule,
                                                     order.timestamp, engine.now_us()});
                } else {
                    QORV_WARN(log_target, "order arrived during PoolMatch rule; dropping order_id={}",
                              order.order_id);
                }
            } else {
                const std::uint64_t now = engine.now_us();
                const std::uint8_t code =
                    r.reason == RejectReason::CancelForbidden ? reject_cancel_forbidden : reject_by_rule;
                push_rejection(engine, Rejection{order.order_id, order.trader_id, code, order.timestamp, now});
            }
        },
        engine.rule);
    housekeeping(engine, engine.now_us());
}

// The transport's next item, left where the transport keeps it (valid until
// the next receive call on the transport).
const OrderInput* intake_item(Engine& engine) {
    const OrderInput* item = engine.io->take_order();
    if (item) hint_upcoming_orders(engine);
    return item;
}

}  // namespace

bool start_loop_step(Engine& engine) {
    if (auto command = engine.io->try_recv_command()) {
        if (handle_control_command(engine, std::move(*command))) return true;
    }
    publish_monitor_update(engine, 0);
    engine.platform->sleep_10ms();
    return false;
}

void main_loop_pass(Engine& engine) {
    // Every waiting command is applied before anything else: each one ends
    // the pass, and the next pass looks for commands first again.
    if (auto command = engine.io->try_recv_command()) {
        handle_control_command(engine, std::move(*command));
        return;
    }
    if (engine.life_state != LifeState::Running) {
        // A paused engine takes no orders, but the rows it has collected
        // still go to disk within the wall-clock bound.
        flush_persistence_batches(engine, engine.now_us(), true);
        engine.platform->sleep_10ms();
        return;
    }
    // The simulation's clock moves with the items themselves (take_order,
    // take_batch_end), never between them.
    if (engine.mode == EngineMode::Schedule && engine.clock == ScheduleClock::Wall) schedule_step(engine);

    // Read where the transport keeps it: the item is not copied on its way
    // to the book.
    const OrderInput* item = intake_item(engine);
    if (item == nullptr) {
        housekeeping(engine, engine.now_us(), true);
        // A schedule clock at a positive finite speed follows the wall clock
        // in passes of 1 ms. At speed 0, negative or infinite it moves by a
        // fixed step on every pass: its passes are its time, and none is
        // held. The simulation's clock, like tick mode's, waits for input.
        if (engine.mode == EngineMode::Schedule && engine.clock == ScheduleClock::Wall && !std::isnan(engine.speed)) {
            if (engine.speed > 0.0 && std::isfinite(engine.speed)) {
                engine.platform->sleep_1ms();
            } else {
                engine.platform->yield_now();
            }
        } else {
            wait_for_input_or_deadline(engine);
        }
        return;
    }
    if (const auto* order = std::get_if<SubmitOrder>(item)) {
        take_order(engine, *order);
    } else {
        take_batch_end(engine, std::get<BatchEnd>(*item));
    }
}

void engine_run_blocking(Engine& engine) {
    while (!start_loop_step(engine)) {
    }
    engine_main_loop(engine);
}

void engine_thread_main(Engine engine, std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (start_loop_step(engine)) break;
    }
    while (!stop.stop_requested()) main_loop_pass(engine);
}

void engine_main_loop(Engine& engine) {
    for (;;) main_loop_pass(engine);
}

}  // namespace qorv::engine
