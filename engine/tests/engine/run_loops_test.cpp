#include "engine/run_loops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/feedback.hpp"
#include "engine/monitoring.hpp"
#include "fake_io.hpp"
#include "persistence/persistence.hpp"
#include "subscription/commands.hpp"

namespace qorv::engine {
namespace {

using namespace std::chrono_literals;
using testing::cancel_order;
using testing::limit_order;
using testing::market_order;
using testing::TestEngine;

std::string ok_text(const CommandResponse& response) {
    const auto* ok = std::get_if<response::Ok>(&response);
    return ok ? ok->message : "<not Ok>";
}

// An engine already in the main loop's running state.
struct Running : TestEngine {
    explicit Running(const Config& config = testing::tick_config()) : TestEngine(config) {
        io->commands.push_back(cmd::Start{});
        main_loop_pass(engine);
        io->responses.clear();
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) main_loop_pass(engine);
    }
};

TEST(StartLoop, takes_one_command_per_10_ms_and_never_an_order) {
    TestEngine t;
    t.io->commands = {cmd::Pause{}, cmd::Resume{}, cmd::Stop{}};
    t.io->orders = {limit_order(1, Side::Buy, 1.00, 5), BatchEnd{9}};

    EXPECT_FALSE(start_loop_step(t.engine));
    EXPECT_EQ(t.io->responses.size(), 1u);
    EXPECT_EQ(t.platform.sleeps_10ms(), 1u);

    EXPECT_FALSE(start_loop_step(t.engine));
    EXPECT_FALSE(start_loop_step(t.engine));
    EXPECT_FALSE(start_loop_step(t.engine));  // nothing left: only the sleep
    EXPECT_EQ(t.io->responses.size(), 3u);
    EXPECT_EQ(ok_text(t.io->responses[0]), "Engine paused");
    EXPECT_EQ(ok_text(t.io->responses[2]), "Engine stopped");
    EXPECT_EQ(t.platform.sleeps_10ms(), 4u);
    EXPECT_EQ(t.io->try_recv_order_calls, 0u);
    EXPECT_EQ(t.io->orders.size(), 2u);
    EXPECT_EQ(t.engine.life_state, LifeState::Stopped);
}

TEST(StartLoop, start_enters_the_main_loop_at_once) {
    TestEngine t;
    t.io->commands = {cmd::Start{}, cmd::Stop{}};
    EXPECT_TRUE(start_loop_step(t.engine));
    EXPECT_EQ(t.platform.sleeps_10ms(), 0u) << "no sleep once started";
    EXPECT_EQ(t.engine.life_state, LifeState::Running);
    ASSERT_EQ(t.io->responses.size(), 1u);
    EXPECT_EQ(ok_text(t.io->responses[0]), "Engine started");
    EXPECT_EQ(t.io->commands.size(), 1u);
}

TEST(StartLoop, checks_the_monitor_interval_on_every_round) {
    TestEngine t;  // interval 100 ms
    const auto constructed = t.engine.last_monitor_publish;
    // Each round checks, then sleeps 10 ms: the tenth checks at 90 ms.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(start_loop_step(t.engine));
    EXPECT_EQ(t.engine.last_monitor_publish, constructed) << "not due before 100 ms";
    EXPECT_FALSE(start_loop_step(t.engine));
    EXPECT_EQ(t.engine.last_monitor_publish, constructed + std::chrono::milliseconds(100))
        << "due exactly at 100 ms";
    ASSERT_EQ(t.io->monitor_updates.size(), 1u);
    EXPECT_EQ(t.io->monitor_updates[0].timestamp, 0u) << "before the first Start updates carry time 0";
}

TEST(MainLoop, every_waiting_command_is_applied_before_an_order) {
    Running t;
    t.io->orders = {limit_order(1, Side::Buy, 1.00, 5)};
    t.io->commands = {cmd::Pause{}, cmd::Resume{}, cmd::Pause{}, cmd::Resume{}};
    t.passes(4);
    EXPECT_EQ(t.io->responses.size(), 4u);
    EXPECT_EQ(t.io->try_recv_order_calls, 0u);
    EXPECT_EQ(t.io->orders.size(), 1u);
    t.passes(1);
    EXPECT_TRUE(t.io->orders.empty());
    EXPECT_EQ(t.engine.book.bid_levels(), 1u);
}

TEST(MainLoop, takes_one_intake_item_per_pass) {
    Running t;
    t.io->orders = {limit_order(1, Side::Buy, 1.00, 5), BatchEnd{3}, limit_order(2, Side::Buy, 0.99, 5)};
    t.passes(1);
    EXPECT_EQ(t.io->orders.size(), 2u);
    EXPECT_EQ(t.engine.book.sequence, 1u);
    t.passes(1);
    EXPECT_EQ(t.io->orders.size(), 1u);
    EXPECT_EQ(t.engine.book.sequence, 1u) << "a batch end takes no sequence number";
    t.passes(1);
    EXPECT_TRUE(t.io->orders.empty());
    EXPECT_EQ(t.engine.book.sequence, 2u);
}

TEST(MainLoop, stop_and_pause_leave_orders_queued_until_started_again) {
    for (bool pause : {false, true}) {
        Running t;
        t.io->commands = {pause ? ControlCommand{cmd::Pause{}} : ControlCommand{cmd::Stop{}}};
        t.io->orders = {limit_order(1, Side::Buy, 1.00, 5), limit_order(2, Side::Buy, 0.99, 5)};
        t.passes(1);
        EXPECT_EQ(t.engine.life_state, pause ? LifeState::Paused : LifeState::Stopped);
        const auto sleeps = t.platform.sleeps_10ms();
        t.passes(5);
        EXPECT_EQ(t.platform.sleeps_10ms(), sleeps + 5) << "an idle engine sleeps 10 ms per pass";
        EXPECT_EQ(t.io->orders.size(), 2u);
        EXPECT_EQ(t.io->try_recv_order_calls, 0u);
        EXPECT_TRUE(t.io->feedback.empty());

        t.io->commands = {pause ? ControlCommand{cmd::Resume{}} : ControlCommand{cmd::Start{}}};
        t.passes(2);
        EXPECT_EQ(t.io->orders.size(), 1u) << "one order per pass after the restart";
        t.passes(1);
        EXPECT_TRUE(t.io->orders.empty());
    }
}

TEST(MainLoop, a_stopped_engine_publishes_no_monitoring_update) {
    Running t;
    t.io->commands = {cmd::Stop{}};
    t.passes(1);
    const std::size_t forced = t.io->monitor_updates.size();  // Stop forces one
    t.passes(30);                                              // 300 ms idle
    EXPECT_EQ(t.io->monitor_updates.size(), forced);

    t.io->commands = {cmd::Start{}};
    t.passes(2);
    EXPECT_EQ(t.io->monitor_updates.size(), forced + 1) << "overdue update leaves at the first running pass";
}

TEST(MainLoop, tick_mode_orders_set_the_passive_time_whatever_their_timestamp) {
    Running t;
    t.io->orders = {limit_order(1, Side::Buy, 1.00, 5, 5000), limit_order(2, Side::Buy, 1.00, 5, 300),
                    limit_order(3, Side::Buy, 1.00, 5, 0)};
    t.passes(1);
    EXPECT_EQ(t.engine.passive_time_us, 5000u);
    EXPECT_EQ(t.engine.last_feedback_time_us, 5000u) << "the order is processed at its own time";
    t.passes(1);
    EXPECT_EQ(t.engine.passive_time_us, 300u);
    t.passes(1);
    EXPECT_EQ(t.engine.passive_time_us, 0u);
}

TEST(MainLoop, batch_ends_set_the_passive_time_except_with_timestamp_0) {
    Running t;
    t.io->orders = {BatchEnd{700}, BatchEnd{0}, BatchEnd{400}};
    t.passes(1);
    EXPECT_EQ(t.engine.passive_time_us, 700u);
    t.passes(1);
    EXPECT_EQ(t.engine.passive_time_us, 700u);
    t.passes(1);
    EXPECT_EQ(t.engine.passive_time_us, 400u);
}

TEST(MainLoop, per_batch_feedback_leaves_at_a_batch_end_only_when_pending) {
    Config config = testing::tick_config();
    config.feedback.frequency = LegacyFrequency::PerBatch;
    config.feedback.content = {LegacyContentFlag::Trades};
    Running t(config);
    t.io->orders = {BatchEnd{10}, limit_order(1, Side::Sell, 1.00, 5, 20), market_order(2, Side::Buy, 2, 30),
                    BatchEnd{40}, BatchEnd{50}};
    t.passes(3);
    EXPECT_TRUE(t.io->feedback.empty()) << "nothing pending at the first batch end, and orders do not emit";
    t.passes(1);
    ASSERT_EQ(t.io->feedback.size(), 1u);
    EXPECT_EQ(t.io->feedback[0].timestamp, 40u);
    EXPECT_EQ(t.io->feedback[0].sequence, 2u);
    EXPECT_EQ(t.io->feedback[0].trades->size(), 1u);
    t.passes(1);
    EXPECT_EQ(t.io->feedback.size(), 1u);
}

TEST(MainLoop, per_order_feedback_leaves_in_the_same_pass) {
    Config config = testing::tick_config();
    config.feedback.content = {LegacyContentFlag::Trades};
    Running t(config);
    t.io->orders = {limit_order(1, Side::Sell, 1.00, 5, 20), market_order(2, Side::Buy, 2, 30)};
    t.passes(1);
    EXPECT_EQ(t.io->feedback.size(), 1u);
    t.passes(1);
    ASSERT_EQ(t.io->feedback.size(), 2u);
    EXPECT_EQ(t.io->feedback[1].trades->at(0).timestamp, 30u);
    t.passes(3);  // idle passes emit nothing more
    EXPECT_EQ(t.io->feedback.size(), 2u);
}

TEST(MainLoop, reject_rule_refuses_orders_with_code_2_or_3) {
    const std::pair<RejectReason, std::uint8_t> cases[] = {
        {RejectReason::MarketClosed, 2}, {RejectReason::Halted, 2}, {RejectReason::CancelForbidden, 3}};
    for (auto [reason, code] : cases) {
        Running t;
        t.engine.rule = rule::Reject{reason};
        t.io->orders = {limit_order(11, Side::Buy, 1.00, 5, 900, 42), cancel_order(11, Side::Buy, 950, 42)};
        t.passes(2);
        EXPECT_TRUE(t.engine.book.empty());
        EXPECT_EQ(t.engine.book.sequence, 0u) << "refused orders take no sequence number";
        EXPECT_EQ(t.engine.stats.total_orders_processed, 0u);
        // Outside continuous trading a rejection leaves at once.
        ASSERT_EQ(t.io->feedback.size(), 2u) << reject_reason_text(reason);
        EXPECT_EQ(t.io->feedback[0].rejections, (std::vector<Rejection>{{11, 42, code, 900, 900}}));
        EXPECT_EQ(t.io->feedback[1].rejections, (std::vector<Rejection>{{11, 42, code, 950, 950}}));
    }
}

TEST(MainLoop, pool_match_drops_orders_with_only_a_warning) {
    Running t;
    t.engine.rule = rule::PoolMatch{};
    t.io->orders = {limit_order(77, Side::Buy, 1.00, 5, 900)};
    ::testing::internal::CaptureStderr();
    t.passes(1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("order arrived during PoolMatch rule; dropping order_id=77"), std::string::npos) << log;
    EXPECT_EQ(t.engine.book.sequence, 0u);
    EXPECT_TRUE(t.engine.pending_rejections.empty());
    EXPECT_TRUE(t.io->feedback.empty());
    EXPECT_TRUE(t.engine.pool.empty());
}

TEST(MainLoop, ingress_line_is_logged_while_the_trade_count_is_a_multiple_of_1000) {
    Running t;
    t.io->orders = {limit_order(5, Side::Sell, 1.00, 5, 123), market_order(6, Side::Buy, 1, 124),
                    market_order(7, Side::Buy, 1, 125)};
    ::testing::internal::CaptureStderr();
    t.passes(3);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Passive Clock Ingress: order_id=5, ts=123"), std::string::npos) << log;
    EXPECT_NE(log.find("Passive Clock Ingress: order_id=6, ts=124"), std::string::npos) << log;
    EXPECT_EQ(log.find("order_id=7"), std::string::npos) << "one trade recorded: no line\n" << log;

    t.engine.total_trades = 2000;
    t.io->orders = {limit_order(8, Side::Sell, 1.00, 5, 126)};
    ::testing::internal::CaptureStderr();
    t.passes(1);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Passive Clock Ingress: order_id=8, ts=126"), std::string::npos) << log;
}

// An idle engine first watches for input, then sleeps on its transport
// until the next monitoring update, each of which leaves exactly one
// interval after the last: no pass spins, yields or sleeps on the platform.
TEST(MainLoop, an_idle_tick_mode_engine_watches_for_input_then_sleeps_until_each_monitoring_update) {
    Running t;  // interval 100 ms
    const auto constructed = t.engine.last_monitor_publish;
    t.passes(1);
    EXPECT_EQ(t.io->watches, (std::vector<std::chrono::nanoseconds>{1ms})) << "a watch of 1 ms after the Start";
    EXPECT_TRUE(t.io->waits.empty());

    t.passes(11);
    ASSERT_EQ(t.io->monitor_updates.size(), 10u);
    EXPECT_EQ(t.engine.last_monitor_publish, constructed + 1000ms) << "every update leaves on its time";
    EXPECT_EQ(t.io->waits, std::vector<std::chrono::nanoseconds>(11, 100ms));
    EXPECT_EQ(t.io->watches.size(), 1u) << "a wake-up for a deadline is followed by no watch";
    EXPECT_EQ(t.platform.yields(), 0u);
    EXPECT_EQ(t.platform.sleeps_1ms(), 0u);
    EXPECT_EQ(t.platform.sleeps_10ms(), 0u);
}

// What ends the sleep is taken by the next pass, and the engine watches
// again once it has run out of input.
TEST(MainLoop, an_order_or_a_command_that_ends_the_sleep_is_taken_by_the_next_pass) {
    const std::pair<const char*, std::function<void(testing::FakeIoState&)>> arrivals[] = {
        {"order", [](testing::FakeIoState& io) { io.orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 40)); }},
        {"command", [](testing::FakeIoState& io) { io.commands.push_back(cmd::GetStatus{}); }},
    };
    for (const auto& arrival : arrivals) {
        const char* kind = arrival.first;
        Running t;
        t.passes(1);  // the watch after the Start
        t.io->on_wait = [&](testing::FakeIoState& io, std::chrono::nanoseconds timeout) {
            t.platform.advance(timeout / 4);
            arrival.second(io);
        };
        t.passes(1);
        ASSERT_EQ(t.io->waits.size(), 1u) << kind;
        t.passes(1);
        EXPECT_TRUE(t.io->orders.empty() && t.io->commands.empty()) << kind;
        EXPECT_EQ(t.io->feedback.size() + t.io->responses.size(), 1u) << kind << ": answered at once";
        t.passes(1);
        EXPECT_EQ(t.io->watches, (std::vector<std::chrono::nanoseconds>{1ms, 1ms})) << kind;
        EXPECT_EQ(t.io->waits.size(), 1u) << kind;
    }
}

// Orders that come within the watch make the next one the long one.
TEST(MainLoop, a_watch_that_sees_input_arrive_is_followed_by_a_long_one) {
    Running t;
    t.io->input_arrives_while_awaited = true;
    t.passes(3);
    EXPECT_EQ(t.io->watches, (std::vector<std::chrono::nanoseconds>{1ms, 5ms, 5ms}));
    EXPECT_TRUE(t.io->waits.empty());
}

// How long the watch after input is follows how long the engine was idle
// before that input woke it: an order that comes soon after the short watch
// ran out (a client in step with the engine whose pass took longer) makes
// it the long one; an order after a pause the short one again.
TEST(MainLoop, the_watch_after_a_sleep_is_long_when_the_input_came_soon_after_the_last) {
    struct Case {
        std::chrono::nanoseconds asleep;
        std::chrono::nanoseconds next_watch;
    };
    for (const Case c : {Case{2ms, 5ms}, Case{3'999us, 5ms}, Case{4ms, 1ms}, Case{40ms, 1ms}}) {
        Running t;
        t.passes(1);  // the short watch runs out
        t.io->on_wait = [&](testing::FakeIoState& io, std::chrono::nanoseconds) {
            t.platform.advance(c.asleep);
            io.orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 40));
        };
        t.passes(3);  // asleep, the order, the next watch
        EXPECT_EQ(t.io->watches, (std::vector<std::chrono::nanoseconds>{1ms, c.next_watch})) << c.asleep.count();
    }
}

// A deadline within the watch ends it on time; the watch goes on after it
// for the rest of its length.
TEST(MainLoop, a_watch_cut_short_by_a_deadline_goes_on_after_it) {
    Running t;
    t.platform.advance(99'700us);  // the update is due in 0.3 ms
    t.passes(1);
    EXPECT_TRUE(t.io->monitor_updates.empty());
    t.platform.advance(300us);
    t.passes(2);
    EXPECT_EQ(t.io->monitor_updates.size(), 1u);
    EXPECT_EQ(t.io->watches, (std::vector<std::chrono::nanoseconds>{300us, 700us}));
    EXPECT_EQ(t.io->waits, (std::vector<std::chrono::nanoseconds>{100ms}));
}

TEST(MainLoop, a_racing_schedule_clock_never_waits_on_the_transport) {
    Config config = testing::tick_config();
    config.engine.mode = EngineMode::Schedule;
    Running t(config);
    t.engine.speed = 0.0;
    t.io->input_arrives_while_awaited = true;
    t.passes(2);
    EXPECT_TRUE(t.io->watches.empty()) << "every pass moves the clock, so none is held";
    EXPECT_TRUE(t.io->waits.empty());
    EXPECT_EQ(t.platform.yields(), 2u);
}

// A positive finite speed runs the clock in 1 ms passes, a racing one
// (0, negative, infinite) on every pass; at NaN it stands still, and the
// engine waits for input as in tick mode.
TEST(MainLoop, idle_schedule_mode_sleeps_1_ms_at_a_positive_finite_speed_and_waits_for_input_at_nan) {
    struct Case {
        double speed;
        std::uint64_t sleeps_1ms, yields;
        std::size_t watches_and_waits;
    };
    for (const Case c : {Case{1.0, 2, 0, 0}, Case{0.0, 0, 2, 0}, Case{-1.0, 0, 2, 0}, Case{INFINITY, 0, 2, 0},
                         Case{NAN, 0, 0, 2}}) {
        Config config = testing::tick_config();
        config.engine.mode = EngineMode::Schedule;
        Running t(config);
        t.engine.speed = c.speed;
        t.passes(2);
        EXPECT_EQ(t.platform.sleeps_1ms(), c.sleeps_1ms) << c.speed;
        EXPECT_EQ(t.platform.yields(), c.yields) << c.speed;
        EXPECT_EQ(t.io->watches.size() + t.io->waits.size(), c.watches_and_waits) << c.speed;
    }
}

TEST(MainLoop, continuous_orders_are_numbered_and_stamped_with_engine_time) {
    Config config = testing::tick_config();
    config.feedback.content = {LegacyContentFlag::Trades};
    Running t(config);
    t.io->orders = {limit_order(1, Side::Sell, 1.00, 5, 20), limit_order(2, Side::Buy, 1.00, 2, 35)};
    t.passes(2);
    const TradeRecordRow& trade = t.io->feedback.at(1).trades->at(0);
    EXPECT_EQ(trade.sequence, 2u);
    EXPECT_EQ(trade.timestamp, 35u);
    EXPECT_EQ(trade.buyer_order_id, 2u);
}

// The loop hands a continuous order straight to processing: what each order
// leaves behind (feedback, subscription documents, statistics, monitoring
// counters and price updates, rows kept for persistence, the book) is what
// the steps taken one by one leave, over a flow of every outcome an order can
// have: resting, partial and full fills, market fills and failures, cancels
// that find their order or not, repeated and changing timestamps.
TEST(MainLoop, a_continuous_order_leaves_what_its_steps_taken_one_by_one_leave) {
    const std::vector<SubmitOrder> flow = {
        limit_order(1, Side::Sell, 1.02, 5, 10, 21), limit_order(2, Side::Sell, 1.01, 3, 10, 22),
        limit_order(3, Side::Buy, 0.98, 4, 10, 23),  market_order(4, Side::Buy, 4, 20, 24),
        limit_order(5, Side::Buy, 1.02, 6, 20, 25),  cancel_order(3, Side::Buy, 20, 23),
        cancel_order(3, Side::Buy, 30, 23),          market_order(6, Side::Sell, 2, 30, 26),
        limit_order(7, Side::Buy, 0.97, 8, 30, 27),  market_order(8, Side::Sell, 9, 40, 28),
        cancel_order(99, Side::Sell, 50, 29),        limit_order(9, Side::Sell, 1.00, 1, 50, 30)};
    Config config = testing::tick_config();
    config.feedback.frequency = LegacyFrequency::PerNOrders;
    config.feedback.n_orders = 3;
    config.feedback.content = {LegacyContentFlag::Trades, LegacyContentFlag::FullLob, LegacyContentFlag::Stats};
    auto open_run = [](Engine& e) {
        e.persistence_runtime.emplace();
        e.persistence.trade_intents.enabled = true;
        e.persistence.lob_snapshots.enabled = true;
        e.persistence.trade_records.enabled = true;
        const CommandResponse reply = handle_set_subscription(e, cmd::SetSubscription{R"({
            "frequency": "per_same_timestamp", "content": {"lob": {"scope": "current", "depth": 3},
            "lob_delta": {"scope": "current"}, "trade_intents": {"scope": "current"},
            "trade_records": {"scope": "current"}, "stats": {"fields": ["last", "day_volume"]}}})"});
        ASSERT_TRUE(std::holds_alternative<response::Ok>(reply));
    };

    Running loop(config);
    open_run(loop.engine);
    Running steps(config);
    open_run(steps.engine);

    for (const SubmitOrder& order : flow) {
        loop.io->orders.push_back(order);
        loop.passes(1);

        Engine& e = steps.engine;
        e.passive_time_us = order.timestamp;
        testing::process(e, order);
        const std::uint64_t now = e.now_us();
        check_feedback_trigger(e, now);
        publish_monitor_update(e, now);
        flush_persistence_batches(e, now);

        const std::string at = "after order " + std::to_string(order.order_id);
        EXPECT_EQ(loop.io->feedback_bytes, steps.io->feedback_bytes) << at;
        EXPECT_EQ(loop.io->documents, steps.io->documents) << at;
        EXPECT_EQ(loop.engine.stats, e.stats) << at;
        EXPECT_EQ(loop.engine.stats_delta, e.stats_delta) << at;
        EXPECT_EQ(loop.engine.price_updates, e.price_updates) << at;
        EXPECT_EQ(loop.engine.orders_since_monitor, e.orders_since_monitor) << at;
        EXPECT_EQ(loop.engine.trades_since_monitor, e.trades_since_monitor) << at;
        EXPECT_EQ(loop.engine.pending_intent_rows, e.pending_intent_rows) << at;
        EXPECT_EQ(loop.engine.pending_lob_rows, e.pending_lob_rows) << at;
        EXPECT_EQ(loop.engine.pending_trade_rows, e.pending_trade_rows) << at;
        EXPECT_EQ(loop.engine.book.snapshot(10, 0, 0), e.book.snapshot(10, 0, 0)) << at;
    }
    // The flow must have reached every outcome it is meant to cover.
    const FeedbackStats& stats = loop.engine.stats;
    EXPECT_GT(stats.trades_limit_limit, 0u);
    EXPECT_GT(stats.trades_market_limit, 0u);
    EXPECT_EQ(stats.cancels_success, 1u);
    EXPECT_EQ(stats.cancels_failed, 2u);
    EXPECT_EQ(stats.market_orders_failed, 1u);
    EXPECT_GE(loop.io->documents.size(), 3u);
    EXPECT_EQ(loop.io->feedback_bytes.size(), flow.size() / 3);
}

// While orders keep coming the loop reads the monitor's clock only every so
// many orders: an update that falls due among them leaves at most 32 orders
// late, and an idle pass looks at once.
TEST(MainLoop, a_due_monitoring_update_leaves_within_32_orders_of_a_busy_intake_and_at_once_when_idle) {
    Running t;
    t.passes(1);  // idle: the update due since construction leaves
    const std::size_t before = t.io->monitor_updates.size();
    for (std::uint64_t id = 1; id <= 40; ++id) t.io->orders.push_back(limit_order(id, Side::Buy, 0.50, 1, id));
    t.platform.advance(std::chrono::milliseconds(100));
    int orders_until_update = 0;
    while (t.io->monitor_updates.size() == before && !t.io->orders.empty()) {
        t.passes(1);
        ++orders_until_update;
    }
    EXPECT_EQ(t.io->monitor_updates.size(), before + 1);
    EXPECT_LE(orders_until_update, 32);
    EXPECT_EQ(t.io->monitor_updates.back().sequence, static_cast<std::uint64_t>(orders_until_update))
        << "the update counts the orders processed before it";

    t.io->orders.clear();
    t.platform.advance(std::chrono::milliseconds(100));
    t.passes(1);
    EXPECT_EQ(t.io->monitor_updates.size(), before + 2) << "an idle pass publishes a due update at once";
}

// The loop shows the book the orders its transport already holds, a few
// ahead of their turn: odd items among them (batch ends, prices that
// saturate or are not numbers, cancels of ids never seen) change nothing,
// and neither does a look-ahead that shows orders that never arrive.
TEST(MainLoop, the_look_ahead_over_held_orders_changes_no_result) {
    const std::vector<OrderInput> flow = {
        limit_order(1, Side::Sell, 1.00, 5, 10), BatchEnd{11},
        limit_order(2, Side::Buy, std::numeric_limits<double>::quiet_NaN(), 3, 12),
        limit_order(3, Side::Buy, 1e300, 1, 13), cancel_order(99, Side::Buy, 14),
        limit_order(4, Side::Sell, -1e300, 2, 15), market_order(5, Side::Buy, 4, 16),
        cancel_order(4, Side::Sell, 17), limit_order(6, Side::Buy, 0.99, 7, 18)};
    Config config = testing::tick_config();
    config.feedback.content = {LegacyContentFlag::Trades, LegacyContentFlag::FullLob};

    // Both books deep enough for the look-ahead to be given, with resting
    // asks far above the flow's prices.
    auto deepen = [](Running& run) {
        for (std::uint64_t i = 0; i < OrderBook::lookahead_min_orders; ++i) {
            run.engine.book.rest_order(Side::Sell, 100'000 + static_cast<std::int64_t>(i % 50), 1'000'000 + i, 1, 0, 9, 1);
        }
        ASSERT_TRUE(run.engine.book.lookahead_pays());
    };

    Running plain(config);
    deepen(plain);
    plain.io->orders.assign(flow.begin(), flow.end());
    plain.passes(static_cast<int>(flow.size()) + 1);

    Running ahead(config);
    deepen(ahead);
    ahead.io->look_ahead = 8;
    ahead.io->orders.assign(flow.begin(), flow.end());
    ahead.passes(3);
    // Shown in the look-ahead by the next pass, then withdrawn before its turn.
    ahead.io->orders.insert(ahead.io->orders.begin() + 1, limit_order(7, Side::Buy, 5.00, 1, 30));
    ahead.passes(1);
    ASSERT_EQ(std::get<SubmitOrder>(ahead.io->orders.front()).order_id, 7u);
    ahead.io->orders.pop_front();
    ahead.passes(static_cast<int>(flow.size()));

    EXPECT_GT(ahead.io->upcoming_orders_calls, 0u);
    EXPECT_EQ(ahead.io->feedback_bytes, plain.io->feedback_bytes);
    EXPECT_EQ(ahead.engine.book.snapshot(10, 0, 0), plain.engine.book.snapshot(10, 0, 0));
    EXPECT_EQ(ahead.engine.book.order_count(), plain.engine.book.order_count());
}

}  // namespace
}  // namespace qorv::engine
