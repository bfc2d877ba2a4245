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

// Orders that waited in the channel across a phase change of the wall clock
// were sent in the old phase: every item waiting at the change is taken,
// its orders refused. Whether an order came before the change is a matter
// of the engine's own clock, when it arrived, not of the timestamp its
// sender gave it: a trader stamps its orders with a clock of its own (ticks,
// not the engine's microseconds), and an order that comes after the change
// belongs to the new phase whatever it carries. What arrives during the
// drain waits for the run loop. On the simulation's clock the stamps are the
// clock: each item is judged by its own when its turn comes (follow_stamp),
// so what waits in the channel at a change decides nothing.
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

// Either clock can pass a whole phase between two monitoring updates (an
// auction's match within a few orders on the simulation's clock, within one
// slow pass on the wall clock): the day is told in the log, phase by phase,
// where a reader misses none. `trades_before`: the trades made before the
// phase began (its own match's come after).
void log_phase_start(const Engine& engine, std::uint64_t trades_before) {
    QORV_INFO(log_target, "Trading day: {} begins at tick {}, {} us into day {}, after {} trades",
              session_phase_name(engine.phase), us_to_ticks(engine.clock_us), engine.sim_time_us, engine.current_day,
              trades_before);
}

void change_phase(Engine& engine, SessionPhase old_phase, SessionPhase new_phase, std::uint64_t previous_time,
                  std::uint64_t new_time) {
    const std::uint64_t trades_before = engine.total_trades;
    const bool clear_book = clear_due(engine, previous_time, new_time);
    if (engine.clock == ScheduleClock::Wall) drain_late_orders(engine, new_time);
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
    engine.phase_began_us = engine.clock_us;
    log_phase_start(engine, trades_before);
}

// Where the day's next phase may begin: the first start or end of a session
// of the current day after the time; the largest time when none lies ahead.
std::uint64_t next_boundary(const Engine& engine) noexcept {
    std::uint64_t next = u64_max;
    if (engine.current_day >= engine.schedule.size()) return next;
    for (const TradingSession& session : engine.schedule[engine.current_day].sessions) {
        if (session.start_us > engine.sim_time_us) next = std::min(next, session.start_us);
        if (session.end_us > engine.sim_time_us) next = std::min(next, session.end_us);
    }
    return next;
}

// The current day has nothing left (no sessions, or the time at or past its
// latest end) and a next day waits: the next move changes the day at once.
bool day_over(const Engine& engine) noexcept {
    if (engine.current_day + 1 >= engine.schedule.size()) return false;
    const auto& sessions = engine.schedule[engine.current_day].sessions;
    return std::all_of(sessions.begin(), sessions.end(),
                       [&](const TradingSession& session) { return engine.sim_time_us >= session.end_us; });
}

void settle_phase(Engine& engine, std::uint64_t previous_time) {
    const SessionPhase old_phase = engine.phase;
    engine.phase = phase_of_current_day(engine).value_or(SessionPhase::Closed);
    if (engine.phase != old_phase) {
        change_phase(engine, old_phase, engine.phase, previous_time, engine.sim_time_us);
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

std::uint64_t ticks_to_us(std::uint64_t ticks) noexcept {
    const unsigned __int128 us = static_cast<unsigned __int128>(ticks) * 1'000'000 / ticks_per_second;
    return us > u64_max ? u64_max : static_cast<std::uint64_t>(us);
}

std::uint64_t us_to_ticks(std::uint64_t us) noexcept {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(us) * ticks_per_second + 999'999) / 1'000'000);
}

void advance_day_clock(Engine& engine, std::uint64_t distance_us, DayChange at_day_change) {
    while (distance_us != 0) {
        const std::uint64_t previous_time = engine.sim_time_us;
        const bool changing_day = day_over(engine);
        const std::uint64_t step = changing_day ? 0 : std::min(distance_us, next_boundary(engine) - previous_time);
        if (step == 0 && !changing_day) break;  // the day's time is at its largest value
        engine.sim_time_us += step;
        engine.clock_us = saturating_add(engine.clock_us, step);
        distance_us -= step;
        const bool new_day = advance_day(engine.schedule, engine.current_day, engine.sim_time_us);
        settle_phase(engine, previous_time);
        if (new_day && at_day_change == DayChange::EndsTheMove) break;
    }
    engine.rule = rule_for_phase(engine.phase);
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

    const ClockAdvance advance = advance_sim_clock(engine.speed, elapsed_ns, engine.clock_remainder_ns);
    engine.clock_remainder_ns = advance.remainder_ns;
    advance_day_clock(engine, advance.micros, DayChange::EndsTheMove);
}

bool follow_stamp(Engine& engine, std::uint64_t timestamp) {
    const std::uint64_t instant = ticks_to_us(timestamp);
    if (instant < engine.clock_us) {
        // The clock never goes back. Senders other than a lock-step trader
        // may come a little late; what counts is whether their order still
        // belongs to the phase that runs.
        return instant >= engine.phase_began_us;
    }
    advance_day_clock(engine, instant - engine.clock_us, DayChange::CarriesOn);
    return true;
}

std::optional<std::uint64_t> schedule_end_us(const Engine& engine) noexcept {
    std::optional<std::uint64_t> left;
    for (std::uint64_t day = engine.current_day; day < engine.schedule.size(); ++day) {
        const auto& sessions = engine.schedule[day].sessions;
        if (sessions.empty()) continue;  // passed at once
        std::uint64_t first_start = u64_max;
        std::uint64_t last_end = 0;
        for (const TradingSession& session : sessions) {
            first_start = std::min(first_start, session.start_us);
            last_end = std::max(last_end, session.end_us);
        }
        // A later day begins at its earliest start, the moment the one
        // before it ends.
        const std::uint64_t from = day == engine.current_day ? engine.sim_time_us : first_start;
        left = saturating_add(left.value_or(0), last_end > from ? last_end - from : 0);
    }
    if (!left) return std::nullopt;
    return saturating_add(engine.clock_us, *left);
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
    log_phase_start(engine, engine.total_trades);
}

void log_day_stop(const Engine& engine) {
    if (engine.mode != EngineMode::Schedule) return;
    QORV_INFO(log_target, "Trading day: stopped at tick {}, {} us into day {}, in {}, after {} trades",
              us_to_ticks(engine.clock_us), engine.sim_time_us, engine.current_day, session_phase_name(engine.phase),
              engine.total_trades);
}

}  // namespace qorv::engine
