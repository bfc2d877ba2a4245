#pragma once
// The simulated clock of schedule mode and the session schedule it runs
// through: one clock step per main-loop pass, the day change, the phase of
// the session that holds the simulated time, the actions taken when the phase
// changes, and the trading rule that follows from the phase.
#include <cstdint>
#include <vector>

#include "engine/engine.hpp"

namespace qorv::engine {

// The fixed step of a clock that races (speed 0, negative or infinite) and
// the most a positive speed can move the clock in one step, in microseconds.
inline constexpr std::uint64_t clock_step_us = 100'000;

// What one clock step adds to the simulated time and what it carries on.
struct ClockAdvance {
    std::uint64_t micros = 0;        // 0: the clock did not move
    std::uint64_t remainder_ns = 0;  // below 1000 whenever the speed path ran
    bool operator==(const ClockAdvance&) const = default;
};

// The clock arithmetic of one step: `elapsed_ns` of wall time scaled by
// `speed`, with the sub-microsecond `remainder_ns` of earlier steps. A NaN
// speed never moves the clock.
ClockAdvance advance_sim_clock(double speed, std::uint64_t elapsed_ns, std::uint64_t remainder_ns) noexcept;

// Moves to the next day when the current one is over (no sessions, or the
// time at or past its latest end) and a next day exists; the time then jumps
// to the next day's earliest start. True when the day changed.
bool advance_day(const std::vector<TradingDay>& schedule, std::uint64_t& current_day,
                 std::uint64_t& sim_time_us) noexcept;

// The main loop's clock and schedule step (schedule mode, engine running):
// advances the clock, changes the day, looks up the phase, carries out the
// actions of a phase change and sets the rule from the phase.
void schedule_step(Engine& engine);

// The rule on Start: Continuous in tick mode; in schedule mode the phase of
// the current day at the simulated time (kept as it is when the day index
// lies past the schedule) and the rule of that phase. No phase-change
// actions are taken.
void derive_rule_on_start(Engine& engine);

}  // namespace qorv::engine
