/*
 * Exercises how the engine handles one order in continuous trading and what that order leaves
 * behind. Most tests build a fresh engine and feed it orders through the process helper. They then
 * compare the engine's own state with values worked out by hand: feedback records, statistics,
 * price updates and buffered persistence rows. These pile up from order to order, so the order of
 * calls decides the sequence numbers, counts and row positions expected. The last two tests go a
 * step lower, converting a message with incoming_from_submit and turning the resulting match
 * events into book changes.
 */
#include "engine/order_processing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/engine.hpp"
#include "fake_io.hpp"

namespace qorv::engine {
namespace {

using testing::cancel_order;
using testing::limit_order;
using testing::market_order;
using testing::process;
using testing::TestEngine;

// Engine time in microseconds, copied into passive_time_us by the tests that check timestamps. The
// orders there carry timestamp 0, so a row stamped 500 shows that the stamp came from the engine
// and not from the message.
constexpr std::uint64_t now = 500;

// Builds an expected record with the two fields that are the same in all cases filled in: the
// third field is 0 and the timestamp is now. A test that uses it must set passive_time_us to now
// first, or no row will match.
TradeRecordRow row(std::uint64_t sequence, std::uint64_t trade_id, double price, std::uint32_t quantity,
                   std::uint32_t buyer_id, std::uint32_t seller_id, std::uint64_t buyer_order_id,
                   std::uint64_t seller_order_id, std::uint8_t aggressor_side, std::int8_t result_code) {
    return TradeRecordRow{sequence, trade_id, 0, price, quantity, buyer_id, seller_id,
                          buyer_order_id, seller_order_id, aggressor_side, result_code, now};
}

// One scenario run on its own engine. Because sequence numbers start at 1, the sequence in the
// expected rows depends on the length of book: adding a book order shifts them all by one.
struct RecordCase {
    const char* name;
    std::vector<SubmitOrder> book;  // processed first (sequences 1..n)
    SubmitOrder order;              // gets sequence n + 1
    std::vector<TradeRecordRow> expected;
};

// Fills have positive codes: 1 for a limit aggressor on either side, 2 for a market sell, 3 for a
// market buy. The rest are negative and carry trade id 0, price 0.0 and the message's order id in
// both id fields. A cancel that finds its order, or a failed market order, puts the sender's
// trader id on both sides, so cancelling trader 21's order as trader 30 gives 30 and 30. An
// unknown cancel has trader ids and quantity 0, and its code follows the side in the message.
TEST(RecordTrade, every_result_code_carries_its_fields) {
    const RecordCase cases[] = {
        {"limit buy through two sells",
         {limit_order(1, Side::Sell, 1.00, 10, 0, 21), limit_order(2, Side::Sell, 1.01, 5, 0, 22)},
         limit_order(3, Side::Buy, 1.01, 12, 0, 30),
         {row(3, 1, 1.00, 10, 30, 21, 3, 1, 0, 1), row(3, 2, 1.01, 2, 30, 22, 3, 2, 0, 1)}},
        {"limit sell against a bid",
         {limit_order(1, Side::Buy, 1.00, 10, 0, 21)},
         limit_order(2, Side::Sell, 0.99, 4, 0, 30),
         {row(2, 1, 1.00, 4, 21, 30, 1, 2, 1, 1)}},
        {"market sell filled by a bid",
         {limit_order(1, Side::Buy, 1.00, 10, 0, 21)},
         market_order(2, Side::Sell, 3, 0, 30),
         {row(2, 1, 1.00, 3, 21, 30, 1, 2, 1, 2)}},
        {"market buy filled by an ask",
         {limit_order(1, Side::Sell, 1.00, 10, 0, 21)},
         market_order(2, Side::Buy, 3, 0, 30),
         {row(2, 1, 1.00, 3, 30, 21, 2, 1, 0, 3)}},
        {"market buy with no asks", {}, market_order(9, Side::Buy, 40, 0, 30), {row(1, 0, 0.0, 40, 30, 30, 9, 9, 0, -10)}},
        {"market sell with no bids", {}, market_order(9, Side::Sell, 40, 0, 30), {row(1, 0, 0.0, 40, 30, 30, 9, 9, 1, -9)}},
        {"market buy partly filled, rest failed",
         {limit_order(1, Side::Sell, 1.00, 5, 0, 21)},
         market_order(2, Side::Buy, 8, 0, 30),
         {row(2, 1, 1.00, 5, 30, 21, 2, 1, 0, 3), row(2, 0, 0.0, 3, 30, 30, 2, 2, 0, -10)}},
        {"cancel of a resting sell",
         {limit_order(5, Side::Sell, 1.00, 10, 0, 21)},
         cancel_order(5, Side::Sell, 0, 30),
         {row(2, 0, 0.0, 10, 30, 30, 5, 5, 1, -1)}},
        {"cancel of a resting buy",
         {limit_order(5, Side::Buy, 1.00, 10, 0, 21)},
         // The removed order's side counts, not the message's.
         cancel_order(5, Side::Sell, 0, 30),
         {row(2, 0, 0.0, 10, 30, 30, 5, 5, 0, -2)}},
        {"cancel of an unknown id, buy message", {}, cancel_order(8, Side::Buy, 0, 30), {row(1, 0, 0.0, 0, 0, 0, 8, 8, 0, -6)}},
        {"cancel of an unknown id, sell message", {}, cancel_order(8, Side::Sell, 0, 30), {row(1, 0, 0.0, 0, 0, 0, 8, 8, 1, -5)}},
        {"resting limit order leaves no record", {}, limit_order(1, Side::Buy, 1.00, 5), {}},
    };
    for (const auto& c : cases) {
        TestEngine t;
        Engine& e = t.engine;
        e.passive_time_us = now;
        for (const auto& o : c.book) process(e, o);
        // Only the order under test may contribute records, so whatever the book orders left is
        // dropped here.
        e.pending_feedback_trades.clear();
        process(e, c.order);
        EXPECT_EQ(e.pending_feedback_trades, c.expected) << c.name;
    }
}

// The counter follows match events, not messages, so one order usually adds more than one. The buy
// of 12 takes all 10 of order 1 and 2 of the 5 in order 2, which gives two fill events besides
// Accepted.
TEST(ProcessOrderContinuous, total_orders_counts_every_match_event) {
    TestEngine t;
    Engine& e = t.engine;
    process(e, limit_order(1, Side::Sell, 1.00, 10));
    process(e, limit_order(2, Side::Sell, 1.00, 5));
    EXPECT_EQ(e.stats.total_orders_processed, 4u);  // Accepted + Rested, twice

    const auto& events = process(e, limit_order(3, Side::Buy, 1.01, 12));
    EXPECT_EQ(events.size(), 3u);  // Accepted, PartialFill, FullFill
    EXPECT_EQ(e.stats.total_orders_processed, 7u);

    // A cancel yields a single event, with no Accepted before it. It also empties the ask side,
    // which is why the market order below fails outright.
    process(e, cancel_order(2, Side::Sell));
    EXPECT_EQ(e.stats.total_orders_processed, 8u);

    process(e, market_order(4, Side::Buy, 9));  // Accepted, MarketFail
    EXPECT_EQ(e.stats.total_orders_processed, 10u);
}

// The buy at 1.03 meets an ask at 1.00. Passive takes the resting price and Aggressive the
// incoming one. Midpoint is worked out in ticks and rounded down: 100 and 103 average 101.5, which
// becomes 101, or 1.01.
TEST(ProcessOrderContinuous, price_modes_set_the_trade_price) {
    const std::pair<PriceMode, double> cases[] = {
        {PriceMode::Passive, 1.00}, {PriceMode::Midpoint, 1.01}, {PriceMode::Aggressive, 1.03}};
    for (auto [mode, price] : cases) {
        Config config = testing::tick_config();
        config.matching.price_mode = mode;
        TestEngine t(config);
        Engine& e = t.engine;
        process(e, limit_order(1, Side::Sell, 1.00, 10));
        process(e, limit_order(2, Side::Buy, 1.03, 4));
        // Stops the test when there is no record, since the next line indexes the first one.
        ASSERT_EQ(e.pending_feedback_trades.size(), 1u);
        EXPECT_DOUBLE_EQ(e.pending_feedback_trades[0].price, price) << price_mode_text(mode);
        EXPECT_EQ(e.last_trade_price, price);
        // A market order trades at the resting price whatever the mode.
        process(e, market_order(3, Side::Buy, 1));
        EXPECT_DOUBLE_EQ(*e.last_trade_price, 1.00) << price_mode_text(mode);
    }
}

// One flow checked against every counter at once. Order 2 is partly eaten at seq 5 and cancelled
// at seq 7, which leaves no asks, so the market buy at seq 9 has nothing to trade with.
TEST(ProcessOrderContinuous, counters_last_trade_and_price_updates_follow_the_events) {
    TestEngine t;
    Engine& e = t.engine;
    e.passive_time_us = now;
    process(e, limit_order(1, Side::Sell, 1.00, 10, 0, 21));   // seq 1
    process(e, limit_order(2, Side::Sell, 1.02, 10, 0, 22));   // seq 2
    process(e, limit_order(3, Side::Buy, 0.90, 10, 0, 23));    // seq 3
    process(e, limit_order(4, Side::Buy, 1.00, 10, 0, 30));    // seq 4: 10 @ 100
    process(e, market_order(5, Side::Buy, 5, 0, 31));          // seq 5: 5 @ 102
    process(e, market_order(6, Side::Sell, 15, 0, 32));        // seq 6: 10 @ 90, 5 failed
    process(e, cancel_order(2, Side::Sell));                   // seq 7: 5 left of order 2
    process(e, cancel_order(2, Side::Sell));                   // seq 8: fails
    process(e, market_order(7, Side::Buy, 1));                 // seq 9: fails

    FeedbackStats expected;
    expected.trades_limit_limit = 1;
    expected.trades_market_limit = 2;
    expected.cancels_success = 1;
    expected.cancels_failed = 1;
    // The market sell of 15 counts as failed for its unfilled 5 although 10 of it traded; the
    // other failure is the buy at seq 9.
    expected.market_orders_failed = 2;
    expected.aggressor_buy = 2;
    expected.aggressor_sell = 1;
    expected.total_volume = 25;
    // Accepted + Rested x3, Accepted + fill x2, Accepted + fill + MarketFail,
    // two cancel events, Accepted + MarketFail.
    expected.total_orders_processed = 6 + 4 + 3 + 2 + 2;
    // Prices enter in ticks: 1000 + 510 + 900 = 2410.
    expected.sum_price_qty = 10 * 100 + 5 * 102 + 10 * 90;
    EXPECT_EQ(e.stats, expected);
    EXPECT_EQ(e.total_trades, 3u);
    EXPECT_EQ(e.trades_since_monitor, 3u);
    // Messages are counted here, not events: nine went in, including the failed cancel and the
    // failed market order.
    EXPECT_EQ(e.orders_since_monitor, 9u);
    EXPECT_EQ(e.orders_since_feedback, 9u);
    EXPECT_TRUE(e.feedback_pending);

    StatsDelta delta;
    delta.ll_trades = 1;
    delta.ml_trades = 2;
    delta.cancel_suc_s = 1;
    delta.market_fail_s = 1;
    delta.market_fail_b = 1;
    // Buys are seq 3, 4, 5 and 9; sells are seq 1, 2 and 6. The market orders count even when they
    // fail.
    delta.buy_init = 4;  // cancels are not counted
    delta.sell_init = 3;
    EXPECT_EQ(e.stats_delta, delta);

    EXPECT_EQ(e.last_trade_price, 0.90);
    EXPECT_EQ(e.last_trade_quantity, 10u);
    EXPECT_EQ(e.last_trade_side, Side::Sell);

    // One update per trade, carrying the aggressor's side and the sequence of the order that
    // caused it. Rests, cancels and failures add none.
    const std::vector<PriceUpdate> updates = {
        {0, 1.00, 10, Side::Buy, now, 4},
        {0, 1.02, 5, Side::Buy, now, 5},
        {0, 0.90, 10, Side::Sell, now, 6},
    };
    EXPECT_EQ(e.price_updates, updates);
}

// 10 at 100 ticks plus 5 at 102 ticks is 1510; summed in currency it would be 15.10.
TEST(ProcessOrderContinuous, sum_price_qty_is_counted_in_ticks) {
    TestEngine t;
    Engine& e = t.engine;
    process(e, limit_order(1, Side::Sell, 1.00, 10));
    process(e, limit_order(2, Side::Sell, 1.02, 5));
    process(e, market_order(3, Side::Buy, 15));
    EXPECT_EQ(e.stats.sum_price_qty, 1510u);
}

// Switching the streams on in the config is not enough: rows are buffered only once
// persistence_runtime holds a value, which OpenRun below provides.
TEST(ProcessOrderContinuous, persistence_buffers_stay_empty_while_no_run_is_open) {
    Config config = testing::tick_config();
    config.persistence.enabled = true;
    config.persistence.trade_intents.enabled = true;
    config.persistence.lob_snapshots.enabled = true;
    config.persistence.trade_records.enabled = true;
    TestEngine t(config);
    Engine& e = t.engine;
    process(e, limit_order(1, Side::Sell, 1.00, 10));
    process(e, limit_order(2, Side::Buy, 1.00, 10));
    EXPECT_TRUE(e.pending_intent_rows.empty());
    EXPECT_TRUE(e.pending_lob_rows.empty());
    EXPECT_TRUE(e.pending_trade_rows.empty());
}

// The rows as they are buffered while a run is open and the streams are on.
struct OpenRun : TestEngine {
    OpenRun() {
        // This is what marks a run as open. The stream switches are set on the engine directly, so
        // the config passed to TestEngine stays at its default.
        engine.persistence_runtime.emplace();
        engine.persistence.trade_intents.enabled = true;
        engine.persistence.lob_snapshots.enabled = true;
        engine.persistence.trade_records.enabled = true;
        engine.passive_time_us = now;
    }
};

// The same flow feeds two buffers with different rules. Feedback gets four records, for the fill,
// the cancel of the remaining 6, the repeated cancel and the market order without asks, while
// persistence keeps just the fill.
TEST(ProcessOrderContinuous, only_fills_reach_the_persisted_trade_records) {
    OpenRun t;
    Engine& e = t.engine;
    process(e, limit_order(1, Side::Sell, 1.00, 10, 0, 21));
    process(e, market_order(2, Side::Buy, 4, 0, 30));
    process(e, cancel_order(1, Side::Sell, 0, 30));
    process(e, cancel_order(1, Side::Sell, 0, 30));
    process(e, market_order(3, Side::Buy, 4, 0, 30));

    const std::vector<TradeRecordRow> persisted = {row(2, 1, 1.00, 4, 30, 21, 2, 1, 0, 3)};
    EXPECT_EQ(e.pending_trade_rows, persisted);
    ASSERT_EQ(e.pending_feedback_trades.size(), 4u);
    EXPECT_EQ(e.pending_feedback_trades[1].result_code, -1);
    EXPECT_EQ(e.pending_feedback_trades[2].result_code, -5);
    EXPECT_EQ(e.pending_feedback_trades[3].result_code, -10);
}

// Each message yields an intent row, whatever its outcome. Market orders and cancels record price
// 0.0, and a cancel also records quantity 0. The last field is the code of the rule in force: 0
// for Continuous here, 3 for Reject with Halted and 1 for PoolCollect.
TEST(ProcessOrderContinuous, intents_record_every_order_with_the_rule_code) {
    OpenRun t;
    Engine& e = t.engine;
    process(e, limit_order(1, Side::Sell, 1.25, 10, 0, 21));
    process(e, market_order(2, Side::Buy, 4, 0, 22));
    process(e, cancel_order(1, Side::Sell, 0, 23));
    const std::vector<TradeIntentRow> expected = {
        {1, 1, 21, 0, 1, 0, 0, 1.25, 10, now, 0},
        {2, 2, 22, 0, 0, 1, 0, 0.0, 4, now, 0},
        {3, 1, 23, 0, 1, 0, 1, 0.0, 0, now, 0},
    };
    EXPECT_EQ(e.pending_intent_rows, expected);

    // The drain of ClearLobAfterDrain processes orders whatever the rule;
    // their rows carry that rule's code, and no book row outside
    // Continuous and PoolCollect.
    e.rule = rule::Reject{RejectReason::Halted};
    process(e, limit_order(4, Side::Buy, 1.00, 1, 0, 24));
    EXPECT_EQ(e.pending_intent_rows.back().current_rule, 3);
    // Still the three rows of the first three orders: the order under Reject added an intent row
    // but no book row.
    EXPECT_EQ(e.pending_lob_rows.size(), 3u);
    e.rule = rule::PoolCollect{true, false};
    process(e, limit_order(5, Side::Buy, 1.00, 1, 0, 24));
    EXPECT_EQ(e.pending_lob_rows.size(), 4u);
    EXPECT_EQ(e.pending_lob_rows.current_rule.back(), 1);
}

// Two bids of 4,000,000,000 at 0.99 total 8,000,000,000, which does not fit the 32-bit quantity
// column, so the row shows the maximum, 4294967295. Levels are listed best first: bids run down
// from 0.99 to 0.50, asks run up from 1.01.
TEST(ProcessOrderContinuous, book_rows_walk_every_level_and_clamp_level_totals) {
    OpenRun t;
    Engine& e = t.engine;
    process(e, limit_order(1, Side::Buy, 0.99, 4'000'000'000u));
    process(e, limit_order(2, Side::Buy, 0.99, 4'000'000'000u));
    for (int i = 0; i < 8; ++i) process(e, limit_order(10 + i, Side::Buy, 0.50 + 0.01 * i, 1));
    process(e, limit_order(3, Side::Sell, 1.05, 7));
    process(e, limit_order(4, Side::Sell, 1.01, 3));

    const LobSnapshotRow last = e.pending_lob_rows[e.pending_lob_rows.size() - 1];
    EXPECT_EQ(last.sequence, 12u);
    EXPECT_EQ(last.timestamp, now);
    EXPECT_EQ(last.current_rule, 0);
    ASSERT_EQ(last.bid_prices.size(), 9u);
    EXPECT_EQ(last.bid_prices.front(), 0.99);
    EXPECT_EQ(last.bid_qtys.front(), 4294967295u);
    EXPECT_EQ(last.bid_prices.back(), 0.50);
    EXPECT_EQ(last.ask_prices, (std::vector<double>{1.01, 1.05}));
    EXPECT_EQ(last.ask_qtys, (std::vector<std::uint32_t>{3, 7}));
    // Each row holds the book as it stood after its own order, whatever the
    // rows beside it in the batch hold.
    EXPECT_EQ(e.pending_lob_rows[0], (LobSnapshotRow{1, 0, now, 0, {0.99}, {4'000'000'000u}, {}, {}}));
    // Row 10 belongs to sequence 11, the ask at 1.05. The ask at 1.01 came one order later and
    // must not show, while the bids already equal those of the last row.
    EXPECT_EQ(e.pending_lob_rows[10], (LobSnapshotRow{11, 0, now, 0, last.bid_prices, last.bid_qtys, {1.05}, {7}}));
}

// A batch's rows are recorded as the changes since the row before, its
// first row as the whole book. Through a flow of rests, fills across levels,
// cancels and market orders, with the book cleared now and then and the
// batch handed over after a few rows, every row must hold the book as a walk
// of it gave after its order.
TEST(ProcessOrderContinuous, book_rows_recorded_as_changes_hold_the_book_after_their_order_in_every_batch) {
    OpenRun t;
    Engine& e = t.engine;
    // The seed is fixed, and roll reduces the raw generator output itself instead of using a
    // standard distribution, whose results differ between library implementations. A failure
    // therefore repeats with the same order id everywhere.
    std::mt19937_64 rng(62);
    // Both bounds are inclusive, so roll(0, 9) has ten outcomes. hi must not be below lo.
    auto roll = [&](std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
    };
    // Rebuilds one side straight from the book, independent of the recorded rows. The clamp is
    // applied to the 64-bit total before narrowing; casting first would wrap a large total instead
    // of capping it.
    auto walked = [&](Side side, std::vector<double>& prices, std::vector<std::uint32_t>& qtys) {
        e.book.for_each_level(side, [&](std::int64_t price, const PriceLevel& level) {
            prices.push_back(static_cast<double>(price) / static_cast<double>(e.book.price_scale));
            qtys.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(level.total_quantity, 4294967295u)));
        });
    };
    // Ids that were sent as limit orders, not ids known to rest: fills and book.clear() do not
    // remove entries. Some cancels therefore miss, and those must produce a correct row too.
    std::vector<std::uint64_t> resting;
    std::size_t batches = 0;
    for (std::uint64_t id = 1; id <= 3'000; ++id) {
        const Side side = roll(0, 1) == 0 ? Side::Buy : Side::Sell;
        const std::int64_t kind = roll(0, 9);
        // Six in ten orders are limits, two are cancels and two are market orders. With no id to
        // cancel a limit is sent whatever the roll, which also keeps the index range below valid.
        if (kind < 6 || resting.empty()) {
            // Distance from 10.0 in ticks, away from the other side. Negative values reach up to
            // three ticks across, so a buy can go in at 10.03 and trade with asks from 9.97
            // upwards.
            const double away = 0.01 * static_cast<double>(roll(-3, 25));
            process(e, limit_order(id, side, side == Side::Buy ? 10.0 - away : 10.0 + away,
                                   static_cast<std::uint32_t>(roll(1, 50))));
            resting.push_back(id);
        } else if (kind < 8) {
            const std::size_t at = static_cast<std::size_t>(roll(0, static_cast<std::int64_t>(resting.size()) - 1));
            process(e, cancel_order(resting[at], side));
            // Removes the entry by moving the last one into its place; the order of the list does
            // not matter.
            resting[at] = resting.back();
            resting.pop_back();
        } else {
            process(e, market_order(id, side, static_cast<std::uint32_t>(roll(1, 120))));
        }
        // Holds even just after a batch was handed over, since each order adds a row. It also
        // keeps size() - 1 from wrapping around on an empty batch.
        ASSERT_FALSE(e.pending_lob_rows.empty());
        const LobSnapshotRow got = e.pending_lob_rows[e.pending_lob_rows.size() - 1];
        LobSnapshotRow want{e.book.sequence, 0, now, 0, {}, {}, {}, {}};
        walked(Side::Buy, want.bid_prices, want.bid_qtys);
        walked(Side::Sell, want.ask_prices, want.ask_qtys);
        ASSERT_EQ(got, want) << "order " << id << ", row " << e.pending_lob_rows.size() << " of batch " << batches;
        // Changes the book without an order. The next row of the same batch must still show the
        // cleared book, so recording changes from match events alone would fail here.
        if (roll(0, 199) == 0) e.book.clear();
        if (roll(0, 29) == 0) {
            e.pending_lob_rows.clear();
            ++batches;
        }
    }
    // With a chance of 1 in 30 per order about 100 batches are expected. The bound makes sure that
    // the whole-book first row was tried many times.
    EXPECT_GT(batches, 50u);
}

TEST(AppendLobChanges, fills_rests_and_cancels_describe_the_book_changes) {
    TestEngine t;
    Engine& e = t.engine;
    process(e, limit_order(1, Side::Sell, 1.00, 10));
    process(e, limit_order(2, Side::Sell, 1.01, 5));

    // The buy of 17 takes 10 at 1.00 and 5 at 1.01, then rests its last 2 at 1.02: two removals
    // followed by one addition, in the order they happened.
    IncomingOrder buy = incoming_from_submit(limit_order(3, Side::Buy, 1.02, 17), e.price_scale, 0, 3);
    std::vector<LobChange> changes;
    append_lob_changes(buy, process_order_continuous(e, buy), e.price_scale, changes);
    const std::vector<LobChange> expected = {
        change::Remove{Side::Sell, 1.00, 10, 1, RemovalReason::Filled},
        change::Remove{Side::Sell, 1.01, 5, 2, RemovalReason::Filled},
        change::Add{Side::Buy, 1.02, 2, 3},
    };
    EXPECT_EQ(changes, expected);

    // append_lob_changes adds to the vector, so it is emptied before each step to compare that
    // step alone.
    changes.clear();
    IncomingOrder sell = incoming_from_submit(limit_order(4, Side::Sell, 1.02, 1), e.price_scale, 0, 4);
    append_lob_changes(sell, process_order_continuous(e, sell), e.price_scale, changes);
    // A partial fill of a resting order is a signed quantity change, here -1. The incoming sell is
    // used up, so it adds nothing of its own.
    EXPECT_EQ(changes, (std::vector<LobChange>{change::Modify{Side::Buy, 1.02, -1, 3}}));

    changes.clear();
    IncomingOrder cancel = incoming_from_submit(cancel_order(3, Side::Buy), e.price_scale, 0, 5);
    append_lob_changes(cancel, process_order_continuous(e, cancel), e.price_scale, changes);
    // A removal by cancel carries price 0.0, so the order id is what identifies the order. The
    // quantity is what was left: 2 rested and 1 was sold.
    EXPECT_EQ(changes, (std::vector<LobChange>{change::Remove{Side::Buy, 0.0, 1, 3, RemovalReason::Cancelled}}));

    changes.clear();
    IncomingOrder failed = incoming_from_submit(market_order(6, Side::Buy, 1), e.price_scale, 0, 6);
    append_lob_changes(failed, process_order_continuous(e, failed), e.price_scale, changes);
    // Both sides are empty by now, so the market order fails, and a failure leaves the book as it
    // was.
    EXPECT_TRUE(changes.empty());
}

TEST(IncomingFromSubmit, builds_cancels_markets_and_limits_in_ticks) {
    SubmitOrder cancel = cancel_order(42, Side::Sell);
    cancel.market_limit = MarketLimit::Market;  // the cancel code wins
    EXPECT_EQ(incoming_from_submit(cancel, 100, 9, 3).kind, OrderKind{order_kind::Cancel{42}});
    EXPECT_EQ(incoming_from_submit(market_order(1, Side::Buy, 5), 100, 9, 3).kind, OrderKind{order_kind::Market{}});

    IncomingOrder limit = incoming_from_submit(limit_order(1, Side::Buy, 100.25, 5, 77, 8), 100, 9, 3);
    // 100.25 at a scale of 100 ticks per unit is 10025.
    EXPECT_EQ(limit.kind, OrderKind{order_kind::Limit{10025}});
    EXPECT_EQ(limit.timestamp, 9u);  // engine time, not the message's
    EXPECT_EQ(limit.sequence, 3u);
    EXPECT_EQ(limit.trader_id, 8u);
    EXPECT_EQ(limit.quantity, 5u);
}

}  // namespace
}  // namespace qorv::engine
