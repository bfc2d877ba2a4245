#include "engine/schedule.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "call_auction.hpp"
#include "common/log.hpp"
#include "engine/feedback.hpp"

namespace qorv::engine {

namespace {

constexpr const char* log_target = "qorv_engine::engine::schedule";

// Rejection reason of an order older than the phase change that drained it.
constexpr std::uint8_t reject_late_at_phase_change = 1;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Float to unsigned with saturation: NaN and negatives give 0, values past
// the range its largest value.
std::uint64_t saturating_u64(double value) noexcept {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 18446744073709551616.0) {  // 2^64
        return u64_max;
    }
    return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > u64_max - b ? u64_max : a + b;
}

bool is_open_phase(SessionPhase phase) noexcept {
    return phase == SessionPhase::Closed || phase == SessionPhase::QueueOnly || phase == SessionPhase::Continuous;
}

bool is_call_phase(SessionPhase phase) noexcept {
    return phase == SessionPhase::CallCollectSilent || phase == SessionPhase::CallCollectDisplay ||
           phase == SessionPhase::CallMatch;
}

// Whether the clock passed the end of a session of the current day that asks
// for the book to be cleared at its end.
bool clear_due(const Engine& engine, std::uint64_t previous_time, std::uint64_t new_time) noexcept {
    if (engine.current_day >= engine.schedule.size()) {
        return false;
    }
    const auto& sessions = engine.schedule[engine.current_day].sessions;
    return std::any_of(sessions.begin(), sessions.end(), [&](const TradingSession& session) {
        return session.clear_on_end && previous_time < session.end_us && session.end_us <= new_time;
    });
}

// Orders that waited in the channel across a phase change were sent in the
// old phase: every item waiting at the change is taken, its orders refused.
// Whether an order came before the change is a matter of the engine's own
// clock, when it arrived, not of the timestamp its sender gave it: a trader
// stamps its orders with a clock of its own (ticks, not the engine's
// microseconds), and an order that comes after the change belongs to the new
// phase whatever it carries. What arrives during the drain waits for the
// run loop.
void drain_late_orders(Engine& engine, std::uint64_t new_time) {
    for (std::size_t waiting = engine.io->order_queue_len(); waiting != 0; --waiting) {
        const auto item = engine.io->try_recv_order();
        if (!item) {
            return;
        }
        if (const auto* order = std::get_if<SubmitOrder>(&*item)) {
            push_rejection(engine, Rejection{order->order_id, order->trader_id, reject_late_at_phase_change,
                                             order->timestamp, new_time});
        }
        // A batch end has nothing to refuse and is dropped.
    }
}

void change_phase(Engine& engine, SessionPhase old_phase, SessionPhase new_phase, std::uint64_t previous_time,
                  std::uint64_t new_time) {
    QORV_DEBUG(log_target, "session phase {} -> {} at {} us (day {})", session_phase_name(old_phase),
               session_phase_name(new_phase), new_time, engine.current_day);
    const bool clear_book = clear_due(engine, previous_time, new_time);
    drain_late_orders(engine, new_time);
    if (clear_book) {
        engine.book.clear();
    }
    if (old_phase == SessionPhase::CallCollectDisplay) {
        engine.current_indicative.reset();
        engine.pool_len_at_last_indicative = 0;
    } else if (is_open_phase(old_phase) && is_call_phase(new_phase)) {
        move_book_into_pool(engine);
    }
    if (new_phase == SessionPhase::CallMatch && !engine.pool.empty()) {
        uncross(engine, new_time);
    }
}

}  // namespace

ClockAdvance advance_sim_clock(double speed, std::uint64_t elapsed_ns, std::uint64_t remainder_ns) noexcept {
    // Zero, negative and infinite speeds race the day at a fixed step; NaN
    // is none of these and freezes the clock through the scaled path.
    if (speed <= 0.0 || std::isinf(speed)) {
        return ClockAdvance{clock_step_us, remainder_ns};
    }
    const std::uint64_t total_ns =
        saturating_add(saturating_u64(static_cast<double>(elapsed_ns) * speed), remainder_ns);
    ClockAdvance advance;
    advance.remainder_ns = total_ns % 1000;
    // Whatever exceeds the cap is lost, not carried to the next step.
    advance.micros = std::min(total_ns / 1000, clock_step_us);
    return advance;
}

bool advance_day(const std::vector<TradingDay>& schedule, std::uint64_t& current_day,
                 std::uint64_t& sim_time_us) noexcept {
    if (current_day >= schedule.size() || current_day + 1 >= schedule.size()) {
        return false;
    }
    const auto& sessions = schedule[current_day].sessions;
    if (!sessions.empty()) {
        const auto last = std::max_element(sessions.begin(), sessions.end(),
                                           [](const TradingSession& a, const TradingSession& b) {
                                               return a.end_us < b.end_us;
                                           });
        if (sim_time_us < last->end_us) {
            return false;
        }
    }
    ++current_day;
    const auto& next = schedule[current_day].sessions;
    if (next.empty()) {
        sim_time_us = 0;
    } else {
        sim_time_us = std::min_element(next.begin(), next.end(), [](const TradingSession& a,
                                                                    const TradingSession& b) {
                          return a.start_us < b.start_us;
                      })->start_us;
    }
    return true;
}

void schedule_step(Engine& engine) {
    const auto sample = engine.platform->now();
    std::uint64_t elapsed_ns = 0;
    if (engine.last_clock_sample && sample > *engine.last_clock_sample) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sample - *engine.last_clock_sample);
        elapsed_ns = static_cast<std::uint64_t>(ns.count());
    }
    // Kept across pauses and stops: the first step afterwards measures the
    // whole pause, which the per-step cap then limits.
    engine.last_clock_sample = sample;

    const std::uint64_t previous_time = engine.sim_time_us;
    const ClockAdvance advance = advance_sim_clock(engine.speed, elapsed_ns, engine.clock_remainder_ns);
    engine.clock_remainder_ns = advance.remainder_ns;
    if (advance.micros != 0) {
        engine.sim_time_us = saturating_add(engine.sim_time_us, advance.micros);
        advance_day(engine.schedule, engine.current_day, engine.sim_time_us);
        const SessionPhase old_phase = engine.phase;
        engine.phase = phase_of_current_day(engine).value_or(SessionPhase::Closed);
        if (engine.phase != old_phase) {
            change_phase(engine, old_phase, engine.phase, previous_time, engine.sim_time_us);
        }
    }
    engine.rule = rule_for_phase(engine.phase);
}

void derive_rule_on_start(Engine& engine) {
    if (engine.mode == EngineMode::Tick) {
        engine.rule = rule::Continuous{};
        return;
    }
    if (const auto phase = phase_of_current_day(engine)) {
        engine.phase = *phase;
    }
    engine.rule = rule_for_phase(engine.phase);
}

}  // namespace qorv::engine
