// The simulated clock, the trading days and their sessions, the actions of a
// phase change and the rule each phase sets, driven through the main loop on
// a fake transport and a virtual clock.
#include "engine/schedule.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/control.hpp"
#include "engine/run_loops.hpp"
#include "fake_io.hpp"

namespace qorv::engine {
namespace {

using testing::cancel_order;
using testing::limit_order;
using testing::market_order;
using testing::TestEngine;

// Simulated time is counted in microseconds, so 1 ms is 1,000 units and 1 s is 1,000,000. Wall
// time in the clock arithmetic tests is in nanoseconds and must not be mixed with these constants.
constexpr std::uint64_t ms = 1'000;
constexpr std::uint64_t sec = 1'000'000;

// The interval is half-open: a session holds its start but not its end, so two sessions may share
// a boundary without overlapping.
TradingSession session(std::uint64_t start_us, std::uint64_t end_us, AuctionKind kind, bool clear_on_end = false) {
    return TradingSession{start_us, end_us, kind, clear_on_end};
}

// Schedule mode at `speed`, with the days set directly in microseconds.
Config schedule_config(double speed) {
    // The tests assign the days to the engine after constructing it and before start(), because
    // taking the Start command is what derives the first phase from them.
    Config config = testing::tick_config();
    config.engine.mode = EngineMode::Schedule;
    config.schedule.speed = speed;
    return config;
}

// At a racing speed such as 0, each pass of a running engine on the wall clock adds 100 ms, so the
// pass count doubles as a time: 10 passes make 1 s.
void pass(TestEngine& t, int count = 1) {
    for (int i = 0; i < count; ++i) main_loop_pass(t.engine);
}

// The pass that takes a command steps no clock. The exact times expected below rely on this: three
// racing passes after start() give 300 ms, not 400.
void command(TestEngine& t, ControlCommand c) {
    t.io->commands.push_back(std::move(c));
    pass(t);
}

void start(TestEngine& t) { command(t, cmd::Start{}); }

// Flattens the trades of the feedback messages in the order they were sent. The trades member is
// optional, so messages that carry none are skipped, and an empty result means nothing was traded
// or reported.
std::vector<TradeRecordRow> fed_back_trades(const TestEngine& t) {
    std::vector<TradeRecordRow> rows;
    for (const auto& message : t.io->feedback) {
        if (message.trades) rows.insert(rows.end(), message.trades->begin(), message.trades->end());
    }
    return rows;
}

// Flattens the rejections in sending order. Because the messages are merged, a test that cares
// which answer carried a refusal has to look at the feedback list itself.
std::vector<Rejection> all_rejections(const TestEngine& t) {
    std::vector<Rejection> out;
    for (const auto& message : t.io->feedback) {
        if (message.rejections) out.insert(out.end(), message.rejections->begin(), message.rejections->end());
    }
    return out;
}

// ---- clock arithmetic ------------------------------------------------------

struct ClockCase {
    const char* name;
    double speed;
    std::uint64_t elapsed_ns;
    // Nanoseconds left over from the step before, which are added to this step's scaled time.
    std::uint64_t remainder_ns;
    // The pair is the whole microseconds to add to the clock and then the nanoseconds to carry
    // into the next step.
    ClockAdvance expected;
};

// Elapsed time is multiplied by the speed, the old rest is added, and the sum is split into
// microseconds and a rest: 1,000,250 ns at speed 2 give 2,000,500 ns, hence 2000 us and 500 ns.
// The saturated case ends at the largest 64-bit value, 18446744073709551615, whose last three
// digits are the expected 615; the incoming 3 must not wrap it round.
TEST(SimClock, one_step_scales_wall_time_caps_it_and_keeps_the_sub_microsecond_rest) {
    const double inf = std::numeric_limits<double>::infinity();
    const ClockCase cases[] = {
        {"speed 1: 2.5 ms become 2500 us", 1.0, 2'500'000, 0, {2500, 0}},
        {"600 ns do not move the clock", 1.0, 600, 0, {0, 600}},
        {"the next 600 ns move it by 1 us, 200 ns left", 1.0, 600, 600, {1, 200}},
        {"speed 2 doubles", 2.0, 1'000'250, 0, {2000, 500}},
        {"speed 1000 over 1 ms is capped at 100 ms", 1000.0, 1'000'000, 0, {100'000, 0}},
        {"the part beyond the cap is lost, the remainder kept", 1000.0, 1'000'001, 0, {100'000, 0}},
        {"a saturated product is capped too", 1e300, 1, 3, {100'000, 615}},
        {"speed 0 adds the fixed step, remainder untouched", 0.0, 0, 700, {100'000, 700}},
        {"speed -0 likewise", -0.0, 5'000'000, 700, {100'000, 700}},
        {"a negative speed likewise", -5.0, 5'000'000, 1, {100'000, 1}},
        {"an infinite speed likewise", inf, 0, 2, {100'000, 2}},
        {"minus infinity likewise", -inf, 0, 2, {100'000, 2}},
        {"NaN never moves the clock", std::nan(""), 5'000'000'000, 400, {0, 400}},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure because the numbers alone do not tell which rule
        // broke.
        EXPECT_EQ(advance_sim_clock(c.speed, c.elapsed_ns, c.remainder_ns), c.expected) << c.name;
    }
}

// The hour-long session keeps the phase from changing, so the idle passes do nothing but step the
// clock and sleep.
TEST(SimClock, speed_one_follows_the_wall_time_between_passes) {
    TestEngine t(schedule_config(1.0));
    t.engine.schedule = {TradingDay{{session(0, 3600 * sec, AuctionKind::Continuous)}}};
    start(t);
    // The first step only takes the wall-clock reference; every idle pass
    // then sleeps 1 ms, which the next step turns into 1000 us.
    pass(t, 6);
    // Six passes give five steps of 1 ms, since the first has no earlier sample to measure from.
    // The sixth sleep has happened but would be measured by a seventh pass.
    EXPECT_EQ(t.engine.sim_time_us, 5 * ms);
    EXPECT_EQ(t.platform.sleeps_1ms(), 6u);
    EXPECT_EQ(t.engine.clock_remainder_ns, 0u);
}

// Dropping the half microsecond would lose time on each step. The first measured step gives 62 us
// and keeps 500 ns; the next adds 62.5 us to that rest, making exactly 63 us and a total of 125.
TEST(SimClock, sub_microsecond_remainder_carries_between_passes) {
    // 1 ms of wall time at speed 1/16 is 62.5 us.
    TestEngine t(schedule_config(0.0625));
    start(t);
    pass(t, 2);
    EXPECT_EQ(t.engine.sim_time_us, 62u);
    EXPECT_EQ(t.engine.clock_remainder_ns, 500u);
    pass(t);
    EXPECT_EQ(t.engine.sim_time_us, 125u);
    EXPECT_EQ(t.engine.clock_remainder_ns, 0u);
}

// The wall-clock reference stays at the last sample through Pause and Resume. The time spent
// paused therefore counts as elapsed, and only the 100 ms cap keeps the day from leaping ahead.
TEST(SimClock, a_pause_is_measured_whole_by_the_next_step_and_capped) {
    TestEngine t(schedule_config(1.0));
    start(t);
    pass(t, 2);
    ASSERT_EQ(t.engine.sim_time_us, 1 * ms);
    command(t, cmd::Pause{});
    // The clock must stand still while paused even though the virtual wall clock moves on with the
    // sleeps.
    pass(t, 200);  // 2 s of 10 ms sleeps, no clock step
    EXPECT_EQ(t.engine.sim_time_us, 1 * ms);
    command(t, cmd::Resume{});
    pass(t);
    // 2.001 s since the last sample: more than the cap allows, but not zero
    // as a reset reference would give.
    EXPECT_EQ(t.engine.sim_time_us, 1 * ms + 100 * ms);
}

// Zero, negative and infinite speeds mean running as fast as possible: the fixed step does not
// depend on wall time, and the loop yields instead of sleeping.
TEST(SimClock, racing_speeds_add_100ms_per_pass_without_sleeping) {
    for (double speed : {0.0, -0.0, -5.0, std::numeric_limits<double>::infinity()}) {
        TestEngine t(schedule_config(speed));
        start(t);
        // Planted by hand so that the check below can tell an untouched remainder from one that
        // was reset to 0.
        t.engine.clock_remainder_ns = 700;
        pass(t, 3);
        EXPECT_EQ(t.engine.sim_time_us, 300 * ms) << speed;
        EXPECT_EQ(t.engine.clock_remainder_ns, 700u) << speed;
        EXPECT_EQ(t.platform.sleeps_1ms(), 0u) << speed;
        EXPECT_GE(t.platform.yields(), 3u) << speed;
    }
}

// NaN must not fall into the racing branch with the other unusual speeds. The clock stays at 0,
// which the session holds, so the phase also stays Continuous.
TEST(SimClock, nan_speed_freezes_the_clock) {
    TestEngine t(schedule_config(std::nan("")));
    t.engine.schedule = {TradingDay{{session(0, 10 * ms, AuctionKind::Continuous)}}};
    start(t);
    for (int i = 0; i < 5; ++i) {
        // Wall time has to pass here, or a clock at 0 would prove nothing about the speed.
        t.platform.advance(std::chrono::seconds(1));
        pass(t);
    }
    EXPECT_EQ(t.engine.sim_time_us, 0u);
    EXPECT_EQ(t.engine.phase, SessionPhase::Continuous);
}

// ---- days and phases ---------------------------------------------------------

TEST(ScheduleDays, passing_the_last_end_moves_to_the_next_days_earliest_start) {
    TestEngine t(schedule_config(0.0));
    // Day 1 lists its later session first on purpose: the new day must begin at the smallest
    // start, 2 s, and not at the start of the first entry, 3 s.
    t.engine.schedule = {
        TradingDay{{session(200 * ms, 500 * ms, AuctionKind::Continuous)}},
        TradingDay{{session(3 * sec, 4 * sec, AuctionKind::CallCollectSilent),
                    session(2 * sec, 3 * sec, AuctionKind::Continuous)}},
    };
    start(t);
    pass(t, 4);
    EXPECT_EQ(t.engine.current_day, 0u);
    EXPECT_EQ(t.engine.sim_time_us, 400 * ms);
    pass(t);
    EXPECT_EQ(t.engine.current_day, 1u);
    EXPECT_EQ(t.engine.sim_time_us, 2 * sec);
    EXPECT_EQ(t.engine.phase, SessionPhase::Continuous);
}

// The empty day in the middle has nothing to run, yet the first step stops there. The second step
// then moves on to day 2, so each crossing into a new day can be observed by itself.
TEST(ScheduleDays, one_step_passes_at_most_one_day) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {
        TradingDay{{session(0, 100 * ms, AuctionKind::Continuous)}},
        TradingDay{},
        TradingDay{{session(5 * sec, 6 * sec, AuctionKind::Continuous)}},
    };
    start(t);
    pass(t);
    EXPECT_EQ(t.engine.current_day, 1u);
    EXPECT_EQ(t.engine.sim_time_us, 0u);  // a day without sessions starts at 0
    EXPECT_EQ(t.engine.phase, SessionPhase::Closed);
    pass(t);
    EXPECT_EQ(t.engine.current_day, 2u);
    EXPECT_EQ(t.engine.sim_time_us, 5 * sec);
    EXPECT_EQ(t.engine.phase, SessionPhase::Continuous);
}

// With no next day the clock is not held at the end: five steps of 100 ms reach 500 ms, well past
// the session's end at 200 ms. The phase becomes Closed and its rule refuses orders.
TEST(ScheduleDays, the_last_day_runs_on_closed_for_good) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 200 * ms, AuctionKind::Continuous)}}};
    start(t);
    ASSERT_EQ(t.engine.phase, SessionPhase::Continuous);
    pass(t, 5);
    EXPECT_EQ(t.engine.current_day, 0u);
    EXPECT_EQ(t.engine.sim_time_us, 500 * ms);
    EXPECT_EQ(t.engine.phase, SessionPhase::Closed);
    EXPECT_EQ(t.engine.rule, TradingRule{rule::Reject{RejectReason::MarketClosed}});
}

// Day and time are passed by reference and must stay unchanged when the function returns false,
// since the caller goes on using them.
TEST(ScheduleDays, advance_day_needs_a_next_day) {
    std::vector<TradingDay> schedule = {TradingDay{{session(0, 10, AuctionKind::Continuous)}}};
    std::uint64_t day = 0;
    std::uint64_t time = 50;
    EXPECT_FALSE(advance_day(schedule, day, time));
    EXPECT_EQ(time, 50u);
    // A day index beyond the list has to be refused as well, before it could be used to index the
    // schedule.
    day = 3;  // past the schedule
    EXPECT_FALSE(advance_day(schedule, day, time));
    EXPECT_EQ(day, 3u);
}

// One time to look up and the phase it must fall in.
struct LookupCase {
    std::uint64_t time;
    SessionPhase phase;
};

// The two sessions overlap from 0 to 1 s, where list order decides and QueueOnly wins. At exactly
// 1 s the first is over, so the second one, still running, takes effect; at exactly 2 s no session
// is left.
TEST(SchedulePhase, the_first_session_holding_the_time_decides_and_its_end_is_outside) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 1 * sec, AuctionKind::QueueOnly),
                                     session(0, 2 * sec, AuctionKind::Continuous)}}};
    const LookupCase cases[] = {
        {0, SessionPhase::QueueOnly},
        {1 * sec - 1, SessionPhase::QueueOnly},
        {1 * sec, SessionPhase::Continuous},
        {2 * sec - 1, SessionPhase::Continuous},
        {2 * sec, SessionPhase::Closed},
    };
    for (const auto& c : cases) {
        t.engine.sim_time_us = c.time;
        // Called directly so that each time is looked up on its own, without a clock step and
        // without the actions of a phase change.
        derive_rule_on_start(t.engine);
        EXPECT_EQ(t.engine.phase, c.phase) << "time " << c.time;
    }
}

// A session kind from the schedule, with the phase and the rule it must lead to.
struct RuleCase {
    AuctionKind kind;
    SessionPhase phase;
    TradingRule rule;
};

// Kinds and phases do not map one to one: CallCollect and CallCollectSilent share a phase. Nor do
// phases and rules: CallCollectDisplay and QueueOnly are separate phases that set the same rule.
TEST(SchedulePhase, every_phase_sets_its_trading_rule) {
    const RuleCase cases[] = {
        {AuctionKind::CallCollect, SessionPhase::CallCollectSilent, rule::PoolCollect{false, true}},
        {AuctionKind::CallCollectSilent, SessionPhase::CallCollectSilent, rule::PoolCollect{false, true}},
        {AuctionKind::CallCollectDisplay, SessionPhase::CallCollectDisplay, rule::PoolCollect{true, false}},
        {AuctionKind::CallMatch, SessionPhase::CallMatch, rule::PoolMatch{}},
        {AuctionKind::QueueOnly, SessionPhase::QueueOnly, rule::PoolCollect{true, false}},
        {AuctionKind::Continuous, SessionPhase::Continuous, rule::Continuous{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(auction_kind_text(c.kind));
        TestEngine t(schedule_config(0.0));
        // The session starts at 50 ms so that the engine begins in Closed and the first step, to
        // 100 ms, enters the phase. The rule is thus set by a real phase change and not by Start.
        t.engine.schedule = {TradingDay{{session(50 * ms, 10 * sec, c.kind)}}};
        start(t);
        EXPECT_EQ(t.engine.phase, SessionPhase::Closed);
        EXPECT_EQ(t.engine.rule, TradingRule{rule::Reject{RejectReason::MarketClosed}});
        pass(t);
        EXPECT_EQ(t.engine.phase, c.phase);
        EXPECT_EQ(t.engine.rule, c.rule);
    }
}

// Stepping from continuous trading into this phase would move the book into the pool. Start only
// looks up where the day stands, so resting orders must remain where they are.
TEST(SchedulePhase, start_derives_phase_and_rule_without_phase_change_actions) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 1 * sec, AuctionKind::CallCollectSilent)}}};
    // The order is put straight into the book before Start, giving a wrongly run book move
    // something to show.
    t.engine.book.rest_order(Side::Buy, 100, 1, 0, 1, 7, 5);
    start(t);
    EXPECT_EQ(t.engine.phase, SessionPhase::CallCollectSilent);
    EXPECT_EQ(t.engine.rule, (TradingRule{rule::PoolCollect{false, true}}));
    // No book move: the phase did not change through a clock step.
    EXPECT_TRUE(t.engine.pool.empty());
    EXPECT_FALSE(t.engine.book.empty());
}

// Day index 1 lies past a schedule of one day, so there are no sessions to look up. The stored
// phase is then taken as it is and the rule is derived from it, here QueueOnly's.
TEST(SchedulePhase, start_past_the_last_day_keeps_the_stored_phase) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous)}}};
    t.engine.current_day = 1;
    t.engine.phase = SessionPhase::QueueOnly;
    start(t);
    EXPECT_EQ(t.engine.phase, SessionPhase::QueueOnly);
    EXPECT_EQ(t.engine.rule, (TradingRule{rule::PoolCollect{true, false}}));
}

// Without a schedule no later phase would replace a leftover Reject rule, so Start itself has to
// overwrite it.
TEST(SchedulePhase, start_in_tick_mode_makes_the_rule_continuous) {
    TestEngine t;
    t.engine.rule = rule::Reject{RejectReason::Halted};
    start(t);
    EXPECT_EQ(t.engine.rule, TradingRule{rule::Continuous{}});
}

// ---- rejections under Reject -------------------------------------------------

TEST(ScheduleRejections, an_order_in_the_closed_phase_is_refused_with_code_2) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(10 * sec, 11 * sec, AuctionKind::Continuous)}}};
    start(t);
    t.io->orders.push_back(limit_order(41, Side::Buy, 1.00, 5, 123, 9));
    pass(t);
    const auto rejections = all_rejections(t);
    ASSERT_EQ(rejections.size(), 1u);
    EXPECT_EQ(rejections[0], (Rejection{41, 9, 2, 123, 100 * ms}));
    // A refused order takes no sequence number, so refusals leave no gaps in the numbering of
    // accepted orders.
    EXPECT_EQ(t.engine.book.sequence, 0u);
    EXPECT_TRUE(t.engine.book.empty());
}

// The code follows the reason held in the rule: MarketClosed gives 2 and CancelForbidden gives 3.
TEST(ScheduleRejections, reject_for_forbidden_cancels_refuses_with_code_3) {
    TestEngine t;
    start(t);
    // Set after start(), because Start in this mode would replace it with the continuous rule.
    t.engine.rule = rule::Reject{RejectReason::CancelForbidden};
    t.engine.passive_time_us = 0;
    t.io->orders.push_back(cancel_order(42, Side::Sell, 77, 9));
    pass(t);
    const auto rejections = all_rejections(t);
    ASSERT_EQ(rejections.size(), 1u);
    EXPECT_EQ(rejections[0].reason, 3);
    EXPECT_EQ(rejections[0].order_id, 42u);
    EXPECT_EQ(rejections[0].original_timestamp, 77u);
}

// ---- phase-change actions ------------------------------------------------------

TEST(PhaseChange, orders_waiting_at_the_change_are_refused_with_code_1_whatever_their_timestamps) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous),
                                     session(1 * sec, 2 * sec, AuctionKind::CallCollectSilent)}}};
    start(t);
    // Nine steps stop at 900 ms, one step short of the change, so that the orders are queued
    // before the pass that makes it.
    pass(t, 9);
    ASSERT_EQ(t.engine.sim_time_us, 900 * ms);
    // Senders stamp orders with clocks of their own: a trader's ticks are
    // small numbers, another sender's may lie far beyond the engine's time.
    // What decides is that they were waiting when the phase changed.
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 500 * ms, 11));
    // A batch end among the waiting items is no order: it is drained with the others but gets no
    // rejection, which is why three are expected and not four.
    t.io->orders.push_back(BatchEnd{999});
    t.io->orders.push_back(limit_order(2, Side::Sell, 1.00, 5, 7, 12));
    t.io->orders.push_back(limit_order(3, Side::Buy, 1.01, 5, 3600 * sec, 13));
    // One order arrives while the engine drains: it belongs to the new phase.
    t.io->on_try_recv_order = [](testing::FakeIoState& io) {
        io.orders.push_back(limit_order(4, Side::Buy, 1.02, 5, 8, 14));
        io.on_try_recv_order = nullptr;
    };
    pass(t);

    EXPECT_EQ(t.engine.phase, SessionPhase::CallCollectSilent);
    const auto rejections = all_rejections(t);
    ASSERT_EQ(rejections.size(), 3u);
    EXPECT_EQ(rejections[0], (Rejection{1, 11, 1, 500 * ms, 1 * sec}));
    EXPECT_EQ(rejections[1], (Rejection{2, 12, 1, 7, 1 * sec}));
    EXPECT_EQ(rejections[2], (Rejection{3, 13, 1, 3600 * sec, 1 * sec}));
    // The pass goes on with the order that came after the change, under the
    // new rule, though its timestamp lies before the phase's start.
    ASSERT_EQ(t.engine.pool.size(), 1u);
    EXPECT_EQ(t.engine.pool[0].order_id, 4u);
    // The three refused orders used no sequence numbers, so the first accepted one gets 1.
    EXPECT_EQ(t.engine.pool[0].sequence, 1u);
    EXPECT_TRUE(t.io->orders.empty());
}

// Two orders are queued but a pass takes one. The order left over shows that the queue was not
// emptied, and the missing rejections show that neither was refused.
TEST(PhaseChange, no_drain_without_a_phase_change) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 10 * sec, AuctionKind::Continuous)}}};
    start(t);
    pass(t, 3);
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 1));
    t.io->orders.push_back(limit_order(2, Side::Buy, 1.00, 5, 1));
    pass(t);
    EXPECT_TRUE(all_rejections(t).empty());
    EXPECT_EQ(t.io->orders.size(), 1u);
}

struct ClearCase {
    const char* name;
    std::vector<TradingDay> days;
    // Total passes, including the first one that takes the order. Ten passes of 100 ms reach the
    // session's end at 1 s.
    int passes;
    bool book_cleared;
};

// The flag is looked at when the phase changes, in the sessions of the day then current. Two
// Continuous sessions in a row change no phase, so the first one's flag has no effect. When the
// step moves to a new day, the old day's sessions are no longer searched and its flag is missed as
// well.
TEST(PhaseChange, clear_on_end_clears_the_book_only_when_a_phase_change_passes_the_end) {
    const ClearCase cases[] = {
        {"continuous with clear_on_end, then nothing",
         {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous, true)}}},
         10,
         true},
        {"same kind back to back is no phase change",
         {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous, true),
                      session(1 * sec, 2 * sec, AuctionKind::Continuous)}}},
         10,
         false},
        {"the end of a day with a next day: the test looks at the new day",
         {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous, true)}},
          TradingDay{{session(5 * sec, 6 * sec, AuctionKind::QueueOnly)}}},
         10,
         false},
        {"without clear_on_end",
         {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous)}}},
         10,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEngine t(schedule_config(0.0));
        t.engine.schedule = c.days;
        start(t);
        t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 0));
        pass(t);
        // The order must be resting first, or an empty book at the end would say nothing about
        // clearing.
        ASSERT_FALSE(t.engine.book.empty());
        pass(t, c.passes - 1);
        // At least and not exactly, because the case with a second day jumps to that day's start
        // at 5 s.
        ASSERT_GE(t.engine.sim_time_us, 1 * sec);
        EXPECT_EQ(t.engine.book.empty(), c.book_cleared);
    }
}

// Clearing removes the orders but does not reset the sequence counter, which stays at 1, so
// numbers are not reused after the clear.
TEST(PhaseChange, continuous_with_clear_on_end_ends_closed_with_an_empty_book) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous, true)}}};
    start(t);
    t.io->orders.push_back(limit_order(1, Side::Sell, 1.00, 5, 0));
    pass(t, 10);
    EXPECT_TRUE(t.engine.book.empty());
    EXPECT_EQ(t.engine.phase, SessionPhase::Closed);
    EXPECT_EQ(t.engine.rule, TradingRule{rule::Reject{RejectReason::MarketClosed}});
    EXPECT_EQ(t.engine.book.sequence, 1u);
}

// Keeps the pool's own order, since the tests compare positions as well as members.
std::vector<std::uint64_t> pool_ids(const Engine& engine) {
    std::vector<std::uint64_t> ids;
    for (const auto& entry : engine.pool) ids.push_back(entry.order_id);
    return ids;
}

// Bids go first from the highest price down, then asks from the lowest up, and equal prices keep
// their arrival order. Buys at 1.00, 1.01 and 1.00 and sells at 1.05 and 1.03 therefore become 2,
// 1, 3, 5, 4.
TEST(PhaseChange, collection_after_continuous_moves_the_book_into_the_pool_in_priority_order) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous),
                                     session(1 * sec, 2 * sec, AuctionKind::CallCollectSilent)}}};
    start(t);
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 0, 21));
    t.io->orders.push_back(limit_order(2, Side::Buy, 1.01, 6, 0, 22));
    t.io->orders.push_back(limit_order(3, Side::Buy, 1.00, 7, 0, 23));
    t.io->orders.push_back(limit_order(4, Side::Sell, 1.05, 8, 0, 24));
    t.io->orders.push_back(limit_order(5, Side::Sell, 1.03, 9, 0, 25));
    pass(t, 10);
    ASSERT_EQ(t.engine.phase, SessionPhase::CallCollectSilent);

    EXPECT_TRUE(t.engine.book.empty());
    // The move gives out no new numbers: the counter stays at the five accepted orders, and each
    // order keeps the number it had in the book.
    EXPECT_EQ(t.engine.book.sequence, 5u);
    EXPECT_EQ(pool_ids(t.engine), (std::vector<std::uint64_t>{2, 1, 3, 5, 4}));
    const IncomingOrder& best_bid = t.engine.pool[0];
    // Prices are held as whole steps of 0.01, so 1.01 becomes 101.
    EXPECT_EQ(best_bid.kind, OrderKind{order_kind::Limit{101}});
    EXPECT_EQ(best_bid.side, Side::Buy);
    EXPECT_EQ(best_bid.quantity, 6u);
    EXPECT_EQ(best_bid.trader_id, 22u);
    EXPECT_EQ(best_bid.sequence, 2u);
    EXPECT_EQ(best_bid.timestamp, 200 * ms);  // engine time when it was processed
    EXPECT_EQ(t.engine.pool[3].side, Side::Sell);
    EXPECT_EQ(t.engine.pool[3].kind, OrderKind{order_kind::Limit{103}});
}

// Order 2 arrives after order 1 but is collected in the pool while order 1 still rests in the
// book. At the book move the book's orders are appended, so order 2 stays in front.
TEST(PhaseChange, orders_left_in_the_pool_stay_ahead_of_the_books_orders_at_a_book_move) {
    TestEngine t(schedule_config(0.0));
    t.engine.schedule = {TradingDay{{session(0, 1 * sec, AuctionKind::Continuous),
                                     session(1 * sec, 2 * sec, AuctionKind::QueueOnly),
                                     session(2 * sec, 3 * sec, AuctionKind::CallCollectSilent)}}};
    start(t);
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 0));
    pass(t, 10);
    ASSERT_EQ(t.engine.phase, SessionPhase::QueueOnly);
    // Entering QueueOnly moves nothing.
    EXPECT_FALSE(t.engine.book.empty());
    EXPECT_TRUE(t.engine.pool.empty());
    // Taken in the first pass after the change to QueueOnly, so it goes to the pool and not to the
    // book.
    t.io->orders.push_back(limit_order(2, Side::Sell, 1.02, 5, 2 * sec));
    pass(t, 10);
    ASSERT_EQ(t.engine.phase, SessionPhase::CallCollectSilent);
    EXPECT_EQ(pool_ids(t.engine), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_TRUE(t.engine.book.empty());
}

// The collecting phase to leave, and whether its indicative must still be there afterwards.
struct IndicativeKeepCase {
    AuctionKind collecting;
    bool indicative_kept;
};

// Both phases show an indicative while collecting, but only leaving CallCollectDisplay removes it.
// A maintainer who treats the two alike because they share a trading rule would break the
// QueueOnly case.
TEST(PhaseChange, leaving_display_collection_removes_the_indicative_leaving_queue_only_keeps_it) {
    const IndicativeKeepCase cases[] = {
        {AuctionKind::CallCollectDisplay, false},
        {AuctionKind::QueueOnly, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(auction_kind_text(c.collecting));
        TestEngine t(schedule_config(0.0));
        t.engine.schedule = {TradingDay{{session(0, 1 * sec, c.collecting),
                                         session(1 * sec, 2 * sec, AuctionKind::Continuous)}}};
        start(t);
        t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 0));
        pass(t);
        ASSERT_TRUE(t.engine.current_indicative.has_value());
        pass(t, 9);
        ASSERT_EQ(t.engine.phase, SessionPhase::Continuous);
        EXPECT_EQ(t.engine.current_indicative.has_value(), c.indicative_kept);
        // The remembered pool length goes together with the indicative: it is reset to 0 when that
        // is removed and otherwise still counts the one collected order.
        EXPECT_EQ(t.engine.pool_len_at_last_indicative, c.indicative_kept ? 1u : 0u);
        // Neither phase change touches the collected pool.
        EXPECT_EQ(t.engine.pool.size(), 1u);
    }
}

// ---- the wall clock moves boundary by boundary -----------------------------

// The lines in which the engine's log tells the trading day.
std::vector<std::string> day_told(const std::string& log) {
    std::vector<std::string> lines;
    // The search resumes one character after the last hit, otherwise it would find the same place
    // forever.
    for (std::size_t at = log.find("Trading day: "); at != std::string::npos; at = log.find("Trading day: ", at + 1)) {
        lines.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return lines;
}

// The step from 200 to 300 ms contains two boundaries, at 250 and 260 ms. Looking only at the
// phase at 300 ms would skip the match and leave both orders in the pool.
TEST(WallClock, a_step_across_a_short_match_settles_each_phase_at_its_boundary) {
    Config config = schedule_config(0.0);
    config.feedback.content = {LegacyContentFlag::Trades};
    TestEngine t(config);
    t.engine.schedule = {TradingDay{{session(0, 250 * ms, AuctionKind::CallCollectSilent),
                                     session(250 * ms, 260 * ms, AuctionKind::CallMatch),
                                     session(260 * ms, 10 * sec, AuctionKind::Continuous)}}};
    start(t);
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 0, 21));
    t.io->orders.push_back(limit_order(2, Side::Sell, 1.00, 5, 0, 22));
    pass(t, 2);  // collected at 100 and 200 ms
    ASSERT_EQ(t.engine.pool.size(), 2u);
    // One racing step of 100 ms crosses the whole 10 ms match, which no
    // monitoring update could show: the log tells it, and where Stop found
    // the day.
    ::testing::internal::CaptureStderr();
    pass(t);
    // Handled directly instead of through a pass, so the clock stays at 300 ms and the stop line
    // tells that time.
    handle_control_command(t.engine, cmd::Stop{});
    // Ticks are microseconds times 240 / 1,000,000, rounded up: 250,000 us give exactly 60,
    // 260,000 us give 62.4 and so 63, and 300,000 us give 72. The trade count goes from 0 to 1
    // between the first two lines because the match has run by then.
    EXPECT_EQ(day_told(::testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{
                  "Trading day: CallMatch begins at tick 60, 250000 us into day 0, after 0 trades",
                  "Trading day: Continuous begins at tick 63, 260000 us into day 0, after 1 trades",
                  "Trading day: stopped at tick 72, 300000 us into day 0, in Continuous, after 1 trades",
              }));
    ASSERT_EQ(t.engine.sim_time_us, 300 * ms);
    EXPECT_EQ(t.engine.phase, SessionPhase::Continuous);
    const auto trades = fed_back_trades(t);
    ASSERT_EQ(trades.size(), 1u) << "the match was skipped";
    // The trade bears the boundary where the match began, not the 300 ms at which the step ended.
    EXPECT_EQ(trades[0].timestamp, 250 * ms);
    EXPECT_TRUE(t.engine.pool.empty());
}

// ---- the simulation's clock ------------------------------------------------------

constexpr std::uint64_t ticks_per_sec = 240;

// The sample day's shape in seconds: an opening auction collecting with its
// indicative shown, its match, continuous trading, a closing auction and its
// match, which clears the book at the day's end.
std::vector<TradingDay> sample_day() {
    // The sessions join without gaps, so the day lasts 66 s or 15,840 ticks. Only the last one has
    // clear_on_end set.
    return {TradingDay{{session(0, 5 * sec, AuctionKind::CallCollectDisplay),
                        session(5 * sec, 6 * sec, AuctionKind::CallMatch),
                        session(6 * sec, 60 * sec, AuctionKind::Continuous),
                        session(60 * sec, 65 * sec, AuctionKind::CallCollectDisplay),
                        session(65 * sec, 66 * sec, AuctionKind::CallMatch, true)}}};
}

// The simulation's clock with per-order feedback carrying trades.
struct TicksDay {
    // The engine is built and given its days before Start, so that the first phase comes from
    // these days. A test may pass days of its own instead of the sample.
    explicit TicksDay(std::vector<TradingDay> days = sample_day()) : t(config()) {
        t.engine.schedule = std::move(days);
        start(t);
    }
    // Static, because the constructor needs it to initialise the engine, and a test that wants the
    // same settings with another clock can start from it.
    static Config config() {
        Config config = schedule_config(0.0);
        config.schedule.clock = ScheduleClock::Ticks;
        config.feedback.content = {LegacyContentFlag::Trades};
        return config;
    }
    // One item, taken by one pass.
    void send(OrderInput item) {
        // Assumes that the queue is empty beforehand, since one pass takes one item. With
        // something left over, the pass would take that instead.
        t.io->orders.push_back(std::move(item));
        pass(t);
    }
    // One item, with the lines the engine logged while taking it.
    std::vector<std::string> send_logged(OrderInput item) {
        ::testing::internal::CaptureStderr();
        send(std::move(item));
        return day_told(::testing::internal::GetCapturedStderr());
    }
    TestEngine t;
};

// Timestamps on this clock are ticks while session bounds are microseconds. This turns seconds
// into ticks, so 5 s are 1200, and must not be used for a session's bounds.
std::uint64_t at(std::uint64_t seconds) { return seconds * ticks_per_sec; }

// Ticks to microseconds rounds down and microseconds to ticks rounds up. That pairing makes the
// round trip exact: tick 1 becomes 4166 us, which is 0.99984 ticks, and rounds back to 1. Rounding
// both down would return 0.
TEST(TicksClock, ticks_and_microseconds_convert_both_ways) {
    EXPECT_EQ(ticks_to_us(0), 0u);
    EXPECT_EQ(ticks_to_us(1), 4166u);
    EXPECT_EQ(ticks_to_us(240), 1 * sec);
    EXPECT_EQ(ticks_to_us(936'000), 3900 * sec);
    // The largest tick count would overflow when scaled, so the result saturates and does not wrap
    // to a small time.
    EXPECT_EQ(ticks_to_us(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(us_to_ticks(1 * sec), 240u);
    EXPECT_EQ(us_to_ticks(1 * sec + 1), 241u);
    for (std::uint64_t tick : {1u, 5u, 239u, 1201u, 936'001u}) {
        EXPECT_EQ(us_to_ticks(ticks_to_us(tick)), tick) << tick;
    }
}

// A single order stamped at 61 s and 7 ticks carries the day across three boundaries. Each is
// settled before the order itself is handled, so the opening match uses the pool as it was without
// order 3.
TEST(TicksClock, a_stamp_far_ahead_passes_every_boundary_at_its_own_instant) {
    TicksDay day;
    day.send(limit_order(1, Side::Buy, 1.00, 5, at(1), 21));
    day.send(limit_order(2, Side::Sell, 0.99, 5, at(2), 22));
    ASSERT_EQ(day.t.engine.pool.size(), 2u);

    // The next order comes in the closing auction: the opening match, the
    // continuous session and the closing collection all pass before it,
    // each told in the log at its start.
    const std::vector<std::string> told = day.send_logged(limit_order(3, Side::Buy, 0.90, 1, at(61) + 7, 23));
    EXPECT_EQ(told, (std::vector<std::string>{
                        "Trading day: CallMatch begins at tick 1200, 5000000 us into day 0, after 0 trades",
                        "Trading day: Continuous begins at tick 1440, 6000000 us into day 0, after 1 trades",
                        "Trading day: CallCollectDisplay begins at tick 14400, 60000000 us into day 0, after 1 trades",
                    }));

    EXPECT_EQ(day.t.engine.phase, SessionPhase::CallCollectDisplay);
    // Once the boundaries are passed, the clock stands at the order's own stamp and not at the
    // last boundary.
    EXPECT_EQ(day.t.engine.sim_time_us, ticks_to_us(at(61) + 7));
    const auto trades = fed_back_trades(day.t);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].timestamp, 5 * sec);  // the match at its boundary, not at the stamp
    EXPECT_EQ(trades[0].price, 0.99);
    EXPECT_EQ(day.t.engine.pool.size(), 1u);
    EXPECT_EQ(day.t.engine.pool[0].order_id, 3u);
    // One answer per order: the match's fill went out with the third.
    ASSERT_EQ(day.t.io->feedback.size(), 3u);
    ASSERT_TRUE(day.t.io->feedback[2].trades.has_value());
    EXPECT_EQ(day.t.io->feedback[2].trades->size(), 1u);
}

// A stamp equal to a boundary already belongs to the new phase: tick 1200 starts the match and is
// then refused by it. The fills of that match and the refusal share one message, as a second one
// would break the count of one answer per order.
TEST(TicksClock, an_order_during_the_match_is_refused_in_the_one_answer_that_carries_the_match) {
    TicksDay day;
    day.send(limit_order(1, Side::Buy, 1.00, 5, at(1), 21));
    day.send(limit_order(2, Side::Sell, 1.00, 5, at(2), 22));
    // Stamped exactly at the match's boundary, then within the match.
    day.send(limit_order(3, Side::Buy, 1.00, 1, at(5), 23));
    // 120 ticks are half a second, so this cancel is stamped at 5.5 s, inside the match that ends
    // at 6 s. Cancels are refused there with the same code 2 as new orders.
    day.send(cancel_order(1, Side::Buy, at(5) + 120, 21));

    ASSERT_EQ(day.t.io->feedback.size(), 4u);
    const FeedbackMessage& at_match = day.t.io->feedback[2];
    ASSERT_TRUE(at_match.trades.has_value());
    ASSERT_EQ(at_match.trades->size(), 1u);
    EXPECT_EQ(at_match.trades->front().timestamp, 5 * sec);
    ASSERT_TRUE(at_match.rejections.has_value());
    EXPECT_EQ(at_match.rejections->front(), (Rejection{3, 23, 2, at(5), 5 * sec}));
    ASSERT_TRUE(day.t.io->feedback[3].rejections.has_value());
    EXPECT_EQ(day.t.io->feedback[3].rejections->front(),
              (Rejection{1, 21, 2, at(5) + 120, ticks_to_us(at(5) + 120)}));
    // The two orders matched completely and the two later ones were refused, so nothing may remain
    // in either place.
    EXPECT_TRUE(day.t.engine.pool.empty());
    EXPECT_TRUE(day.t.engine.book.empty());
}

// A sender that waits for an answer to each order would hang on a missing one and lose step on an
// extra one. The list covers collecting, matching, trading and closed times, and both accepted and
// refused orders.
TEST(TicksClock, every_order_of_the_day_is_answered_once) {
    TicksDay day;
    const SubmitOrder orders[] = {
        limit_order(1, Side::Buy, 1.00, 5, at(1)),        // collected, indicative shown
        cancel_order(1, Side::Buy, at(2)),                 // no cancels while the indicative shows
        limit_order(2, Side::Sell, 1.00, 2, at(5) + 1),    // during the match
        limit_order(3, Side::Sell, 1.00, 1, at(7)),        // continuous trading: fills
        market_order(4, Side::Buy, 9, at(8)),              // continuous trading: nothing left to fill
        limit_order(5, Side::Sell, 1.00, 1, at(62)),       // closing collection
        limit_order(6, Side::Sell, 1.00, 1, at(65) + 3),   // closing match
        limit_order(7, Side::Sell, 1.00, 1, at(66)),       // the day is over
        limit_order(8, Side::Sell, 1.00, 1, at(900)),
    };
    for (const SubmitOrder& order : orders) day.send(order);
    // Counts messages and not their contents, so an order that neither trades nor is refused must
    // still be answered.
    EXPECT_EQ(day.t.io->feedback.size(), std::size(orders));
    EXPECT_EQ(day.t.engine.phase, SessionPhase::Closed);
}

// The clock never runs backwards for an old stamp. Lateness is measured against the start of the
// running phase, tick 1440: a stamp of 1450 is behind the clock at 1680 but accepted, while 960 is
// refused.
TEST(TicksClock, a_stamp_behind_the_clock_moves_nothing_and_is_late_only_before_its_phase) {
    TicksDay day;
    day.send(limit_order(1, Side::Buy, 1.00, 5, at(7), 21));
    ASSERT_EQ(day.t.engine.phase, SessionPhase::Continuous);

    // Behind the clock, in the phase that runs: taken at the day's time.
    day.send(limit_order(2, Side::Sell, 1.01, 5, at(6) + 10, 22));
    EXPECT_EQ(day.t.engine.sim_time_us, 7 * sec);
    EXPECT_EQ(day.t.engine.book.ask_levels(), 1u);

    // Before the phase began: late, and told so at once, though continuous
    // trading's feedback frequency would hold a refusal back.
    ::testing::internal::CaptureStderr();
    day.send(limit_order(3, Side::Sell, 1.01, 5, at(4), 23));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("order 3 of trader 23 is stamped at tick 960, before the phase that began at tick 1440: "
                       "refused as late (code 1)"),
              std::string::npos)
        << log;
    EXPECT_EQ(day.t.engine.sim_time_us, 7 * sec);
    ASSERT_EQ(day.t.io->feedback.size(), 3u);
    ASSERT_TRUE(day.t.io->feedback[2].rejections.has_value());
    EXPECT_EQ(day.t.io->feedback[2].rejections->front(), (Rejection{3, 23, 1, at(4), 7 * sec}));
    // Two orders were accepted. The late one was turned away before it could take a sequence
    // number.
    EXPECT_EQ(day.t.engine.book.sequence, 2u);

    // A batch end behind the clock changes nothing.
    day.send(BatchEnd{at(3)});
    EXPECT_EQ(day.t.engine.sim_time_us, 7 * sec);
    EXPECT_EQ(day.t.io->feedback.size(), 3u);
}

// The batch end at 66 s passes the match at 65 s and the end of the day in one pass. Of the buy of
// 5, 3 trade with the sell, and the remaining 2 live in the book until the closing clear.
TEST(TicksClock, a_batch_end_moves_the_day_for_a_sender_with_nothing_to_trade) {
    TicksDay day;
    day.send(limit_order(1, Side::Buy, 1.00, 5, at(61), 21));
    day.send(limit_order(2, Side::Sell, 1.00, 3, at(62), 22));
    day.send(BatchEnd{at(66)});

    EXPECT_EQ(day.t.engine.phase, SessionPhase::Closed);
    const auto trades = fed_back_trades(day.t);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].timestamp, 65 * sec);
    // The rest of the buy was released into the book at the match and
    // cleared with it when the day ended.
    EXPECT_TRUE(day.t.engine.book.empty());
    // Asked through the command queue like any other request. The answer is the newest response,
    // so the last element is read.
    const auto status = [&] {
        day.t.io->commands.push_back(cmd::GetStatus{});
        pass(day.t);
        return std::get<response::Status>(day.t.io->responses.back()).document;
    }();
    // The batch end was stamped exactly at the end of the day, so the position and the end are the
    // same 15,840 ticks.
    EXPECT_EQ(status["day_ticks"], at(66));
    EXPECT_EQ(status["day_end_ticks"], at(66));
}

// The 150 s of wall time are more than the whole sample day, so any leak of the wall clock into
// this mode would move the phase.
TEST(TicksClock, the_wall_clock_moves_nothing_and_an_idle_engine_waits_for_input) {
    TicksDay day;
    day.send(limit_order(1, Side::Buy, 1.00, 5, at(1)));
    for (int i = 0; i < 5; ++i) {
        day.t.platform.advance(std::chrono::seconds(30));
        pass(day.t);
    }
    EXPECT_EQ(day.t.engine.sim_time_us, 1 * sec);
    EXPECT_EQ(day.t.engine.phase, SessionPhase::CallCollectDisplay);
    // An idle engine here blocks on its input and does not sleep in 1 ms steps, as time can only
    // move when an item comes in.
    EXPECT_EQ(day.t.platform.sleeps_1ms(), 0u);
    EXPECT_FALSE(day.t.io->waits.empty());
}

// Stamps count running time across days, without the gap before a day's first session. Of 780
// ticks, day 0 uses 240 and the empty day none. The remaining 540 are 2.25 s, counted from day 2's
// start at 10 s, which gives 12.25 s.
TEST(TicksClock, a_stamp_past_a_days_end_carries_on_into_the_next_day) {
    TicksDay day({TradingDay{{session(0, 1 * sec, AuctionKind::Continuous)}}, TradingDay{},
                  TradingDay{{session(10 * sec, 12 * sec, AuctionKind::Continuous),
                              session(12 * sec, 13 * sec, AuctionKind::CallCollectSilent)}}});
    // Day 0 lasts a second, the empty day none, the last three seconds.
    day.send(limit_order(1, Side::Buy, 1.00, 5, at(1) + at(2) + 60));
    EXPECT_EQ(day.t.engine.current_day, 2u);
    EXPECT_EQ(day.t.engine.sim_time_us, 12 * sec + ticks_to_us(60));
    EXPECT_EQ(day.t.engine.phase, SessionPhase::CallCollectSilent);
    // The end is counted the same way: 1 s, nothing and 3 s add up to 4 s or 960 ticks, although
    // the last session's own bound reads 13 s.
    EXPECT_EQ(us_to_ticks(*schedule_end_us(day.t.engine)), at(4));
}

// The members must be absent on the wall clock, not null. On the ticks clock a missing end is
// reported as null, while the position is still given.
TEST(TicksClock, the_status_says_where_the_day_stands_and_ends_and_only_on_this_clock) {
    struct Case {
        const char* name;
        ScheduleClock clock;
        std::vector<TradingDay> days;
        // Exactly the clock-related members the status must have; an empty object means none of
        // them may appear.
        nlohmann::json clock_members;
    };
    const Case cases[] = {
        {"the wall clock's status is as it was", ScheduleClock::Wall, sample_day(), nlohmann::json::object()},
        {"the sample day", ScheduleClock::Ticks, sample_day(),
         {{"clock", "ticks"}, {"day_ticks", at(7)}, {"day_end_ticks", at(66)}}},
        {"a day without sessions has no end", ScheduleClock::Ticks, {TradingDay{}},
         {{"clock", "ticks"}, {"day_ticks", at(7)}, {"day_end_ticks", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = TicksDay::config();
        // The clock is replaced after taking the shared settings, so the wall-clock case differs
        // from the others in the clock and nothing else in the configuration.
        config.schedule.clock = c.clock;
        TestEngine t(config);
        t.engine.schedule = c.days;
        start(t);
        // On the ticks clock this moves the day to 7 s, even on a day without sessions.
        t.io->orders.push_back(BatchEnd{at(7)});
        pass(t);
        t.io->commands.push_back(cmd::GetStatus{});
        pass(t);
        const nlohmann::json status = std::get<response::Status>(t.io->responses.back()).document;
        nlohmann::json members = nlohmann::json::object();
        // Copies just the members under test, so changes to the rest of the status document do not
        // break the comparison, and an absent key stays absent.
        for (const char* key : {"clock", "day_ticks", "day_end_ticks"}) {
            if (status.contains(key)) members[key] = status[key];
        }
        EXPECT_EQ(members, c.clock_members);
    }
}

// Accepting the command silently would let a client believe that it had changed the pace. The
// error must come back and the stored speed must stay at the configured 0.
TEST(TicksClock, set_speed_is_refused_and_changes_nothing) {
    TicksDay day;
    day.t.io->commands.push_back(cmd::SetSpeed{10.0});
    pass(day.t);
    // Checked before the value is read, because std::get throws when the variant holds another
    // response.
    ASSERT_TRUE(std::holds_alternative<response::Error>(day.t.io->responses.back()));
    EXPECT_EQ(std::get<response::Error>(day.t.io->responses.back()).message,
              "SetSpeed has no meaning on the simulation's clock: the day follows the orders' timestamps");
    EXPECT_EQ(day.t.engine.speed, 0.0);
}

}  // namespace
}  // namespace qorv::engine
