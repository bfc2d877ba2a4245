#pragma once
// The trading day of schedule mode: its clock, the days and their sessions,
// the phase of the session that holds the day's time, the actions taken when
// the phase changes, and the trading rule that follows from the phase.
//
// One function moves the day forward, boundary by boundary (every start and
// end of a session), settling the phase at each with the actions of a phase
// change: every phase happens at its own instant however far one move goes
// (a call auction's match exactly at its boundary), none is skipped, none is
// cut short. The day's two clocks are its only callers:
// - the wall clock (clock = "wall"): once per main-loop pass, by the wall
//   time since the last pass scaled by the speed;
// - the simulation's clock (clock = "ticks"): before each order and batch
//   end, to the instant its timestamp names, in the trader's ticks (240 a
//   simulated second from the day's start). Nothing else moves it, so the
//   same items give the same day on any machine, however fast they come.
#include <cstdint>
#include <optional>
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

// Ticks of the simulation's clock: the trader's unit of time.
inline constexpr std::uint64_t ticks_per_second = 240;
// The instant of a tick in microseconds, rounded down (the largest value
// for ticks beyond it).
std::uint64_t ticks_to_us(std::uint64_t ticks) noexcept;
// The first tick at or past an instant: ticks_to_us(us_to_ticks(t)) >= t.
std::uint64_t us_to_ticks(std::uint64_t us) noexcept;

// What a move does when it reaches the end of a day that has a next one.
enum class DayChange : std::uint8_t {
    // The new day starts at its earliest start and the move ends there: the
    // wall clock passes at most one day per step.
    EndsTheMove,
    // The move goes on into the new day: an instant is an instant.
    CarriesOn,
};

// The day's clock: moves the day `distance_us` forward, boundary by boundary,
// settling the phase at each (with the actions of a phase change at the
// boundary's instant), then sets the rule from the phase.
void advance_day_clock(Engine& engine, std::uint64_t distance_us, DayChange at_day_change);

// The wall clock's step (schedule mode, engine running, once per pass):
// samples the monotonic clock and moves the day by the scaled wall time.
void schedule_step(Engine& engine);

// The simulation's clock, before the engine takes an item stamped
// `timestamp` (ticks): moves the day to that instant. A stamp behind the
// clock moves nothing; it is still in time when it lies in the current
// phase, and the item is then taken at the day's time. False when it lies
// before the phase's start: an order of a phase that is over, which the
// caller refuses as late (code 1).
bool follow_stamp(Engine& engine, std::uint64_t timestamp);

// Where the end of the schedule's last session lies on the clock's axis
// (microseconds, as clock_us): what is left of the current day and of every
// day after it. Nothing when no day has a session.
std::optional<std::uint64_t> schedule_end_us(const Engine& engine) noexcept;

// The rule on Start: Continuous in tick mode; in schedule mode the phase of
// the current day at the simulated time (kept as it is when the day index
// lies past the schedule) and the rule of that phase. No phase-change
// actions are taken. Tells the phase in the log, as every phase change does.
void derive_rule_on_start(Engine& engine);

// On Stop in schedule mode: where the day stood, in the log after its
// phases, so that a reader of the log knows where the run ended.
void log_day_stop(const Engine& engine);

}  // namespace qorv::engine
