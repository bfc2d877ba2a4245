// The call auction: price discovery and uncross matching on plain pools, then
// whole auctions driven through the main loop on a fake transport.
#include "call_auction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/fake_io.hpp"
#include "engine/run_loops.hpp"

namespace qorv::engine {
namespace {

// The order id doubles as the sequence number and sets the timestamp to 1000 plus the id, so order
// 1 carries sequence 1 and timestamp 1001. Tests that check these fields after matching rely on
// that link.
IncomingOrder limit(Side side, std::int64_t price, std::uint32_t quantity, std::uint64_t order_id,
                    std::uint32_t trader_id = 0) {
    IncomingOrder entry;
    entry.kind = order_kind::Limit{price};
    entry.side = side;
    entry.quantity = quantity;
    entry.order_id = order_id;
    entry.trader_id = trader_id;
    entry.sequence = order_id;
    entry.timestamp = 1000 + order_id;
    return entry;
}

// Starts as a limit at price 0 and then replaces the kind. The placeholder price goes with it, so
// it cannot become a candidate in the reference search.
IncomingOrder market(Side side, std::uint32_t quantity, std::uint64_t order_id) {
    IncomingOrder entry = limit(side, 0, quantity, order_id);
    entry.kind = order_kind::Market{};
    return entry;
}

// The entry names its own id as the order to cancel, so a pool can hold a cancel whose target is
// not there.
IncomingOrder cancel(Side side, std::uint64_t order_id) {
    IncomingOrder entry = limit(side, 0, 0, order_id);
    entry.kind = order_kind::Cancel{order_id};
    return entry;
}

// The clearing price exactly as defined, by brute force: every candidate
// against every entry, first strictly greater volume wins.
ClearingPoint reference_clearing(const std::vector<IncomingOrder>& pool) {
    // Every limit price is a candidate, including that of an entry with quantity 0. Market and
    // cancel entries hold no Limit and add neither a price nor a side.
    std::vector<std::int64_t> candidates;
    bool any_buy = false;
    bool any_sell = false;
    for (const auto& entry : pool) {
        if (const auto* l = std::get_if<order_kind::Limit>(&entry.kind)) {
            candidates.push_back(l->price);
            (entry.side == Side::Buy ? any_buy : any_sell) = true;
        }
    }
    ClearingPoint best;
    // With limits on one side only nothing can trade, so the default point is returned: no price
    // and volume 0.
    if (!any_buy || !any_sell) return best;
    // The ascending order is part of the definition. Together with the strict comparison below it
    // makes the lowest of several equally good prices win.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (std::int64_t p : candidates) {
        // The sums are 64-bit while quantities are 32-bit, so adding several large orders does not
        // wrap.
        std::uint64_t bought = 0;
        std::uint64_t sold = 0;
        for (const auto& entry : pool) {
            const auto* l = std::get_if<order_kind::Limit>(&entry.kind);
            if (l == nullptr) continue;
            // A buy takes part at its own price and below, a sell at its own price and above. With
            // buys 101x10 and 100x5 and sells 99x8 and 100x10, price 99 gives 15 against 8, price
            // 100 gives 15 against 18, and price 101 gives 10 against 18. The volumes are 8, 15
            // and 10, so 100 wins.
            if (entry.side == Side::Buy && l->price >= p) bought += entry.quantity;
            if (entry.side == Side::Sell && l->price <= p) sold += entry.quantity;
        }
        const std::uint64_t volume = std::min(bought, sold);
        // Starting from volume 0, a candidate at which nothing trades is not taken, so a pool
        // whose prices do not cross keeps an empty price. Accepting equal volumes here would move
        // ties to the highest price.
        if (volume > best.volume) {
            best.volume = volume;
            best.price = p;
        }
    }
    return best;
}

// Feeds the entries one by one through add, the incremental path, rather than through rebuild,
// which the random test compares separately.
ClearingPoint depth_of(const std::vector<IncomingOrder>& pool) {
    PoolDepth depth;
    for (const auto& entry : pool) depth.add(entry);
    return depth.clearing_point();
}

// An empty price stands for a pool that cannot clear, which differs from a pool that clears at
// price 0, since ticks may be zero or negative.
struct ClearingCase {
    const char* name;
    std::vector<IncomingOrder> pool;
    std::optional<std::int64_t> price;
    std::uint64_t volume;
};

TEST(CallAuctionClearing, clearing_price_and_volume_follow_the_definition) {
    const ClearingCase cases[] = {
        {"greatest volume at 100",
         {limit(Side::Buy, 101, 10, 1), limit(Side::Buy, 100, 5, 2), limit(Side::Sell, 99, 8, 3),
          limit(Side::Sell, 100, 10, 4)},
         100,
         15},
        {"equal volumes: the lower price wins",
         {limit(Side::Buy, 101, 10, 1), limit(Side::Sell, 99, 10, 2)},
         99,
         10},
        {"no crossing prices: no price, volume 0",
         {limit(Side::Buy, 99, 5, 1), limit(Side::Sell, 100, 5, 2)},
         std::nullopt,
         0},
        {"buys only: no price",
         {limit(Side::Buy, 99, 5, 1), limit(Side::Buy, 100, 5, 2)},
         std::nullopt,
         0},
        {"market and cancel entries take no part",
         {market(Side::Buy, 50, 1), cancel(Side::Sell, 2), limit(Side::Buy, 100, 5, 3), limit(Side::Sell, 100, 3, 4)},
         100,
         3},
        {"zero quantities add candidates that never win",
         {limit(Side::Buy, 110, 10, 1), limit(Side::Sell, 100, 10, 2), limit(Side::Buy, 105, 0, 3),
          limit(Side::Sell, 107, 0, 4)},
         100,
         10},
        {"negative tick prices",
         {limit(Side::Buy, -5, 4, 1), limit(Side::Sell, -7, 6, 2)},
         -7,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ClearingPoint got = depth_of(c.pool);
        EXPECT_EQ(got.price, c.price);
        EXPECT_EQ(got.volume, c.volume);
        // Checking the brute-force result on the same hand-worked cases also tests the reference
        // itself, on which the random tests below depend.
        EXPECT_EQ(got, reference_clearing(c.pool));
    }
}

TEST(CallAuctionClearing, incremental_depth_matches_rebuild_and_brute_force_on_random_pools) {
    // The fixed seed makes a failure repeatable; the round and entry numbers in the assertion
    // message then locate it.
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::vector<IncomingOrder> pool;
        PoolDepth incremental;
        const int n = 1 + static_cast<int>(rng() % 40);
        // Prices stay within a band of 1 to 12 ticks around 100; a spread of 12 gives 94 to 105.
        // With up to 40 entries in so narrow a band, shared levels and equal volumes come up
        // often, which is where the tie rule matters.
        const std::int64_t spread = 1 + static_cast<std::int64_t>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            const Side side = rng() % 2 == 0 ? Side::Buy : Side::Sell;
            // About one entry in ten is a market order and one in ten a cancel, so both are mixed
            // in among the limits that form the price.
            const auto kind = rng() % 10;
            IncomingOrder entry = kind == 0   ? market(side, static_cast<std::uint32_t>(rng() % 20), i)
                                  : kind == 1 ? cancel(side, i)
                                              : limit(side, 100 + static_cast<std::int64_t>(rng() % spread) - spread / 2,
                                                      static_cast<std::uint32_t>(rng() % 20), i);
            pool.push_back(entry);
            incremental.add(entry);
            // Comparing after each add, not just at the end, catches a running state that goes
            // wrong for a while and later happens to agree again.
            ASSERT_EQ(incremental.clearing_point(), reference_clearing(pool)) << "round " << round << " entry " << i;
        }
        PoolDepth rebuilt;
        rebuilt.rebuild(pool);
        // The entry count covers the whole pool, market and cancel entries included, although they
        // have no influence on the clearing point.
        EXPECT_EQ(rebuilt.entry_count(), pool.size());
        EXPECT_EQ(incremental.entry_count(), pool.size());
        // The four-iterator form also fails when one side has more levels than the other, so a
        // level left behind or missed by either path shows up.
        EXPECT_TRUE(std::equal(rebuilt.levels().begin(), rebuilt.levels().end(), incremental.levels().begin(),
                               incremental.levels().end()));
    }
}

// Pools shaped like a day's opening auction: hundreds of bid prices under a
// few ask prices, overlapping by a little or not at all, with zero
// quantities here and there; the clearing point every few entries against
// the definition.
TEST(CallAuctionClearing, deep_pools_of_bids_under_few_asks_clear_as_the_definition_says) {
    std::mt19937_64 rng(61);
    for (int round = 0; round < 40; ++round) {
        std::vector<IncomingOrder> pool;
        PoolDepth depth;
        // The overlap runs from -2 to 3, which puts the highest possible bid between 998 and 1003
        // while asks start at 1000. Rounds with a negative overlap therefore never cross and must
        // give no price throughout.
        const std::int64_t overlap = static_cast<std::int64_t>(rng() % 6) - 2;
        for (int i = 0; i < 400; ++i) {
            // Roughly four entries in five are buys, spread over 300 prices, while the sells share
            // only 12.
            const bool buy = rng() % 5 != 0;
            const std::int64_t price = buy ? 1000 + overlap - static_cast<std::int64_t>(rng() % 300)
                                           : 1000 + static_cast<std::int64_t>(rng() % 12);
            const auto quantity = static_cast<std::uint32_t>(rng() % 7 == 0 ? 0 : 1 + rng() % 50);
            pool.push_back(limit(buy ? Side::Buy : Side::Sell, price, quantity, i));
            depth.add(pool.back());
            // Checks fall on entries 7, 15 and so on up to 399, so the complete pool of 400 is
            // among those compared.
            if (i % 8 != 7) continue;  // the definition costs the pool times its prices
            ASSERT_EQ(depth.clearing_point(), reference_clearing(pool)) << "round " << round << " entry " << i;
        }
    }
}

// Each side adds up to 4 x 4294967295 = 17179869180. A 32-bit total would wrap to 4294967292, so
// the expected value is also computed in 64 bits.
TEST(CallAuctionClearing, volumes_of_huge_quantities_do_not_overflow) {
    std::vector<IncomingOrder> pool;
    for (int i = 0; i < 4; ++i) pool.push_back(limit(Side::Buy, 100, 0xFFFF'FFFFu, i));
    for (int i = 4; i < 8; ++i) pool.push_back(limit(Side::Sell, 100, 0xFFFF'FFFFu, i));
    EXPECT_EQ(depth_of(pool).volume, 4ull * 0xFFFF'FFFFull);
}

// Keeps the order of the entries, because the release tests compare sequence as well as
// membership.
std::vector<std::uint64_t> ids_of(const std::vector<IncomingOrder>& entries) {
    std::vector<std::uint64_t> ids;
    for (const auto& e : entries) ids.push_back(e.order_id);
    return ids;
}

// The walk pairs the front of each sorted side and moves on when one is used up. Buy 1 (10) takes
// all 8 of sell 3 and 2 of sell 4, then buy 2 takes 5 of sell 4, leaving 3 of its 10 to be
// released. Every fill is priced at 100, even those of the buy at 101 and the sell at 99.
TEST(CallAuctionUncross, fills_pair_best_buys_with_best_sells_at_the_clearing_price) {
    std::uint64_t counter = 0;
    const auto outcome = match_pool({limit(Side::Buy, 101, 10, 1, 11), limit(Side::Buy, 100, 5, 2, 12),
                                     limit(Side::Sell, 99, 8, 3, 13), limit(Side::Sell, 100, 10, 4, 14)},
                                    counter, 777);
    ASSERT_EQ(outcome.clearing_price, 100);
    EXPECT_EQ(outcome.volume, 15u);
    const std::vector<AuctionFill> expected = {
        {1, 100, 1, 3, 777, 8, 11, 13, 0},
        {2, 100, 1, 4, 777, 2, 11, 14, 0},
        {3, 100, 2, 4, 777, 5, 12, 14, 0},
    };
    EXPECT_EQ(outcome.fills, expected);
    // The counter is passed by reference and ends on the last id handed out, so the caller can
    // give it to the next auction unchanged.
    EXPECT_EQ(counter, 3u);
    ASSERT_EQ(outcome.release.size(), 1u);
    EXPECT_EQ(outcome.release[0].order_id, 4u);
    EXPECT_EQ(outcome.release[0].quantity, 3u);
}

TEST(CallAuctionUncross, trade_ids_continue_from_the_auction_counter) {
    // A start value of 3 means id 3 is already used, so the two fills get 4 and 5.
    std::uint64_t counter = 3;
    const auto outcome =
        match_pool({limit(Side::Buy, 100, 4, 1), limit(Side::Sell, 100, 2, 2), limit(Side::Sell, 100, 2, 3)},
                   counter, 0);
    ASSERT_EQ(outcome.fills.size(), 2u);
    EXPECT_EQ(outcome.fills[0].trade_id, 4u);
    EXPECT_EQ(outcome.fills[1].trade_id, 5u);
    EXPECT_EQ(counter, 5u);
    EXPECT_TRUE(outcome.release.empty());
}

// Sell 3 comes last but goes first because 99 is the better price; sells 1 and 2 tie at 100 and
// keep their pool order. The buy of 12 takes 5, 5 and 2, which leaves 3 of sell 2. A sort that
// reorders equal prices would break this.
TEST(CallAuctionUncross, equal_prices_keep_arrival_order) {
    std::uint64_t counter = 0;
    const auto outcome = match_pool({limit(Side::Sell, 100, 5, 1), limit(Side::Sell, 100, 5, 2),
                                     limit(Side::Sell, 99, 5, 3), limit(Side::Buy, 100, 12, 4)},
                                    counter, 0);
    ASSERT_EQ(outcome.fills.size(), 3u);
    EXPECT_EQ(outcome.fills[0].sell_order_id, 3u);
    EXPECT_EQ(outcome.fills[1].sell_order_id, 1u);
    EXPECT_EQ(outcome.fills[2].sell_order_id, 2u);
    EXPECT_EQ(outcome.fills[2].quantity, 2u);
    ASSERT_EQ(outcome.release.size(), 1u);
    EXPECT_EQ(outcome.release[0].order_id, 2u);
    EXPECT_EQ(outcome.release[0].quantity, 3u);
}

struct ReleaseCase {
    const char* name;
    std::vector<IncomingOrder> pool;
    std::vector<std::uint64_t> released_ids;
};

// The release order decides how the entries meet the book afterwards. Limits on one side only
// leave the pool as it was. With both sides present the buys come first from the highest price,
// then the sells from the lowest, and market and cancel entries follow, so that they act on a book
// that already holds the limit rests.
TEST(CallAuctionUncross, release_order_of_entries_that_did_not_trade) {
    const ReleaseCase cases[] = {
        {"buys only: pool order",
         {limit(Side::Buy, 99, 1, 1), limit(Side::Buy, 101, 1, 2), limit(Side::Buy, 100, 1, 3)},
         {1, 2, 3}},
        {"no crossing: sorted buys, then sorted sells",
         {limit(Side::Sell, 105, 1, 1), limit(Side::Buy, 98, 1, 2), limit(Side::Sell, 103, 1, 3),
          limit(Side::Buy, 99, 1, 4)},
         {4, 2, 3, 1}},
        {"after fills: buy rests, sell rests, then market and cancel in pool order",
         {cancel(Side::Sell, 1), limit(Side::Buy, 101, 10, 2), limit(Side::Sell, 100, 4, 3),
          market(Side::Buy, 3, 4), limit(Side::Sell, 104, 2, 5)},
         {2, 5, 1, 4}},
        {"after fills: entries with nothing left are not released",
         {limit(Side::Buy, 100, 0, 1), limit(Side::Buy, 100, 5, 2), limit(Side::Sell, 100, 5, 3)},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh counter for each case keeps the cases independent of one another.
        std::uint64_t counter = 0;
        const auto outcome = match_pool(c.pool, counter, 0);
        EXPECT_EQ(ids_of(outcome.release), c.released_ids);
    }
}

// Only the quantity changes, from 10 to 6. Sequence and timestamp stay those of the original
// order, so the remainder keeps its identity when it is released.
TEST(CallAuctionUncross, released_remainders_carry_their_working_quantity) {
    std::uint64_t counter = 0;
    const auto outcome = match_pool({limit(Side::Buy, 101, 10, 1), limit(Side::Sell, 100, 4, 2)}, counter, 0);
    ASSERT_EQ(outcome.release.size(), 1u);
    EXPECT_EQ(outcome.release[0].quantity, 6u);
    EXPECT_EQ(outcome.release[0].sequence, 1u);
    EXPECT_EQ(outcome.release[0].timestamp, 1001u);
}

// ---- auctions driven through the engine -------------------------------------

using testing::cancel_order;
using testing::limit_order;
using testing::market_order;
using testing::TestEngine;

// Engine time in these tests counts microseconds, so one pass of 100 ms advances it by 100'000.
constexpr std::uint64_t ms = 1'000;
constexpr std::uint64_t sec = 1'000'000;

// Schedule mode racing at 100 ms per pass, feedback carrying trades.
Config auction_config() {
    Config config = testing::tick_config();
    config.engine.mode = EngineMode::Schedule;
    config.schedule.speed = 0.0;
    config.feedback.content = {LegacyContentFlag::Trades};
    return config;
}

TradingDay day(std::vector<TradingSession> sessions) { return TradingDay{std::move(sessions)}; }

// In schedule mode each pass moves the clock on by 100 ms and, in these tests, takes one waiting
// order. Pass counts are thus also times: ten passes after the start reach the one-second session
// boundary.
void pass(TestEngine& t, int count = 1) {
    for (int i = 0; i < count; ++i) main_loop_pass(t.engine);
}

// The command is handled within this pass, so the first session's rule is already in force on
// return. The order taken in the next pass is stamped 100 ms.
void start(TestEngine& t) {
    t.io->commands.push_back(cmd::Start{});
    pass(t);
}

// Joins the rows of all messages so far in publishing order, whichever message carried them.
// Messages without a trades field are skipped.
std::vector<TradeRecordRow> fed_back_trades(const TestEngine& t) {
    std::vector<TradeRecordRow> rows;
    for (const auto& message : t.io->feedback) {
        if (message.trades) rows.insert(rows.end(), message.trades->begin(), message.trades->end());
    }
    return rows;
}

// Fits the display auction test only: sequence 5 is the book's count after five orders, the
// refused cancel included, and the time is that of the uncross at one second.
TradeRecordRow auction_row(std::uint64_t trade_id, std::uint32_t quantity, std::uint64_t buy, std::uint64_t sell,
                           std::uint32_t buyer, std::uint32_t seller) {
    TradeRecordRow row;
    row.sequence = 5;
    row.trade_id = trade_id;
    row.stock_id = 0;
    row.price = 1.00;
    row.quantity = quantity;
    row.buyer_id = buyer;
    row.seller_id = seller;
    row.buyer_order_id = buy;
    row.seller_order_id = sell;
    row.aggressor_side = 0;
    row.result_code = 1;
    row.timestamp = 1 * sec;
    return row;
}

TEST(CallAuctionEngine, display_auction_publishes_the_indicative_then_uncrosses_at_the_clearing_price) {
    TestEngine t(auction_config());
    t.engine.schedule = {day({{0, 1 * sec, AuctionKind::CallCollectDisplay, false},
                              {1 * sec, 2 * sec, AuctionKind::CallMatch, false},
                              {2 * sec, 10 * sec, AuctionKind::Continuous, false}})};
    start(t);
    // A displayed collection has the flags true and false, a silent one false and true. The
    // difference shows in how each treats a cancel: refused here, pooled there.
    ASSERT_EQ(t.engine.rule, (TradingRule{rule::PoolCollect{true, false}}));

    t.io->orders.push_back(limit_order(1, Side::Buy, 1.01, 10, 0, 11));
    t.io->orders.push_back(limit_order(2, Side::Buy, 1.00, 5, 0, 12));
    t.io->orders.push_back(limit_order(3, Side::Sell, 0.99, 8, 0, 13));
    t.io->orders.push_back(cancel_order(2, Side::Buy, 0, 12));
    t.io->orders.push_back(limit_order(5, Side::Sell, 1.00, 10, 0, 15));
    pass(t, 5);

    // One message per pass, each with the indicative as it stood.
    ASSERT_EQ(t.io->feedback.size(), 5u);
    // After order 3 the volume is 8 at 0.99, 1.00 and 1.01 alike, so the lowest price is shown.
    // Order 5 raises the volume at 1.00 to 15. The last count is 4, not 5, because the refused
    // cancel never entered the pool.
    const Indicative expected[] = {
        {0, 100 * ms, std::nullopt, 0, 1},
        {0, 200 * ms, std::nullopt, 0, 2},
        {0, 300 * ms, 0.99, 8, 3},
        {0, 300 * ms, 0.99, 8, 3},  // the refused cancel recomputes nothing
        {0, 500 * ms, 1.00, 15, 4},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(t.io->feedback[i].indicative.has_value()) << "message " << i;
        EXPECT_EQ(*t.io->feedback[i].indicative, expected[i]) << "message " << i;
    }
    ASSERT_TRUE(t.io->feedback[3].rejections.has_value());
    EXPECT_EQ(t.io->feedback[3].rejections->front(), (Rejection{2, 12, 3, 400 * ms, 400 * ms}));
    EXPECT_EQ(t.engine.book.sequence, 5u);  // the refused cancel used one up

    // Five more passes take the clock from 500 ms to 1 s. The passes without orders publish
    // nothing, so the sixth message must be the result of the uncross run on entering the match
    // phase.
    pass(t, 5);
    ASSERT_EQ(t.engine.phase, SessionPhase::CallMatch);
    ASSERT_EQ(t.io->feedback.size(), 6u);
    const FeedbackMessage& result = t.io->feedback[5];
    EXPECT_FALSE(result.indicative.has_value());
    EXPECT_EQ(result.timestamp, 1 * sec);
    const std::vector<TradeRecordRow> fills = {
        auction_row(1, 8, 1, 3, 11, 13),
        auction_row(2, 2, 1, 5, 11, 15),
        auction_row(3, 5, 2, 5, 12, 15),
    };
    ASSERT_TRUE(result.trades.has_value());
    EXPECT_EQ(*result.trades, fills);

    EXPECT_TRUE(t.engine.pool.empty());
    EXPECT_EQ(t.engine.auction_trade_counter, 3u);
    // Auction fills draw on a counter of their own, so the id counter of continuous matching stays
    // at 0 and the first continuous trade below gets id 1.
    EXPECT_EQ(t.engine.matching.trade_id_counter, 0u);
    EXPECT_EQ(t.engine.stats.trades_limit_limit, 3u);
    EXPECT_EQ(t.engine.stats.aggressor_buy, 3u);
    EXPECT_EQ(t.engine.stats.total_volume, 15u);
    // The sum uses tick prices: 100 ticks for 1.00 times 15 traded gives 1500.
    EXPECT_EQ(t.engine.stats.sum_price_qty, 1500u);
    EXPECT_EQ(t.engine.total_trades, 3u);
    EXPECT_EQ(t.engine.last_trade_price, 1.00);
    EXPECT_EQ(t.engine.last_trade_quantity, 5u);
    EXPECT_EQ(t.engine.last_trade_side, Side::Buy);
    ASSERT_EQ(t.engine.price_updates.size(), 3u);
    EXPECT_EQ(t.engine.price_updates[2], (PriceUpdate{0, 1.00, 5, Side::Buy, 1 * sec, 5}));

    // The rest of sell 5 went to the book.
    const LobSnapshot book = t.engine.book.snapshot(5, 0, 0);
    EXPECT_TRUE(book.bid_prices.empty());
    EXPECT_EQ(book.ask_prices, (std::vector<double>{1.00}));
    EXPECT_EQ(book.ask_qtys, (std::vector<std::uint64_t>{3}));

    // While the match phase lasts, arriving orders are dropped unrecorded.
    t.io->orders.push_back(limit_order(6, Side::Buy, 1.00, 1, 0));
    pass(t);
    EXPECT_EQ(t.engine.book.sequence, 5u);
    EXPECT_TRUE(t.engine.pool.empty());
    EXPECT_EQ(t.io->feedback.size(), 6u);
    EXPECT_EQ(t.engine.book.best_bid(), std::nullopt);

    // Continuous trading resumes on the released book.
    pass(t, 9);
    // Ten passes to the uncross, one with the dropped order and these nine make twenty, which is
    // the two-second start of continuous trading.
    ASSERT_EQ(t.engine.rule, TradingRule{rule::Continuous{}});
    t.io->orders.push_back(limit_order(7, Side::Buy, 1.00, 3, 0, 17));
    pass(t);
    const auto rows = fed_back_trades(t);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].trade_id, 1u);  // continuous ids have their own counter
    EXPECT_EQ(rows[3].seller_order_id, 5u);
    EXPECT_EQ(rows[3].quantity, 3u);
    EXPECT_TRUE(t.engine.book.empty());
}

TEST(CallAuctionEngine, silent_collection_answers_each_order_without_showing_the_pool_and_pools_cancels) {
    Config config = auction_config();
    // All three kinds of content are switched on so that the fields are present and their
    // emptiness can be checked. The buy and sell at 1.00 would give a price if the pool were
    // shown.
    config.feedback.content = {LegacyContentFlag::FullLob, LegacyContentFlag::Trades, LegacyContentFlag::BestPrices};
    TestEngine t(config);
    t.engine.schedule = {day({{0, 1 * sec, AuctionKind::CallCollectSilent, false}})};
    start(t);
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 0));
    t.io->orders.push_back(limit_order(2, Side::Sell, 1.00, 5, 0));
    t.io->orders.push_back(cancel_order(1, Side::Buy, 0));
    pass(t, 3);
    EXPECT_FALSE(t.engine.current_indicative.has_value());
    // One answer per order, as a displayed collection gives, but with
    // nothing of the pool in it: an empty book, no best prices, no trades.
    ASSERT_EQ(t.io->feedback.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const FeedbackMessage& message = t.io->feedback[i];
        EXPECT_EQ(message.sequence, i + 1) << "message " << i;
        EXPECT_FALSE(message.indicative.has_value()) << "message " << i;
        ASSERT_TRUE(message.lob_snapshot.has_value()) << "message " << i;
        EXPECT_TRUE(message.lob_snapshot->bid_prices.empty() && message.lob_snapshot->ask_prices.empty())
            << "message " << i;
        EXPECT_FALSE(message.best_bid.has_value() || message.best_ask.has_value()) << "message " << i;
        ASSERT_TRUE(message.trades.has_value()) << "message " << i;
        EXPECT_TRUE(message.trades->empty()) << "message " << i;
        EXPECT_FALSE(message.rejections.has_value()) << "message " << i;
    }
    ASSERT_EQ(t.engine.pool.size(), 3u);
    // The cancel is kept as an entry naming order 1 and does not take that order out, so the pool
    // still holds all three and the cancel has used sequence number 3.
    EXPECT_EQ(t.engine.pool[2].kind, OrderKind{order_kind::Cancel{1}});
    EXPECT_EQ(t.engine.pool[2].sequence, 3u);
}

// The cancel arrives before the matching sell and still comes too late. The uncross pairs the two
// limits for 5 first, and the cancel is applied only on release, when order 1 is neither in the
// pool nor in the book.
TEST(CallAuctionEngine, a_pooled_cancel_of_an_order_the_uncross_filled_finds_nothing) {
    TestEngine t(auction_config());
    t.engine.schedule = {day({{0, 1 * sec, AuctionKind::CallCollectSilent, false},
                              {1 * sec, 2 * sec, AuctionKind::CallMatch, false}})};
    start(t);
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 0));
    t.io->orders.push_back(cancel_order(1, Side::Buy, 0));
    t.io->orders.push_back(limit_order(2, Side::Sell, 1.00, 5, 0));
    pass(t, 10);
    ASSERT_EQ(t.engine.phase, SessionPhase::CallMatch);
    const auto rows = fed_back_trades(t);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].result_code, 1);
    EXPECT_EQ(rows[0].quantity, 5u);
    EXPECT_EQ(rows[1].result_code, -6);  // failed cancel of a buy
    EXPECT_EQ(rows[1].buyer_order_id, 1u);
    EXPECT_EQ(t.engine.stats.cancels_failed, 1u);
}

// The buy of 10 trades 4 in the uncross, its rest of 6 goes to the book at 1.01, and only then
// does the market sell take 3 of it, leaving 3. Were the market order released first, it would
// find no bid to trade with.
TEST(CallAuctionEngine, a_pooled_market_order_is_left_out_of_the_price_and_trades_after_the_release) {
    TestEngine t(auction_config());
    t.engine.schedule = {day({{0, 1 * sec, AuctionKind::CallCollectDisplay, false},
                              {1 * sec, 2 * sec, AuctionKind::CallMatch, false}})};
    start(t);
    t.io->orders.push_back(market_order(1, Side::Sell, 3, 0, 21));
    t.io->orders.push_back(limit_order(2, Side::Buy, 1.01, 10, 0, 22));
    t.io->orders.push_back(limit_order(3, Side::Sell, 1.00, 4, 0, 23));
    pass(t, 3);
    ASSERT_TRUE(t.engine.current_indicative.has_value());
    EXPECT_EQ(t.engine.current_indicative->indicative_price, 1.00);
    EXPECT_EQ(t.engine.current_indicative->indicative_volume, 4u);
    EXPECT_EQ(t.engine.current_indicative->pool_order_count, 3u);
    // A market order alone recomputes too, and finds no price.
    EXPECT_EQ(t.io->feedback[0].indicative, (Indicative{0, 100 * ms, std::nullopt, 0, 1}));

    pass(t, 7);
    ASSERT_EQ(t.engine.phase, SessionPhase::CallMatch);
    const auto rows = fed_back_trades(t);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].trade_id, 1u);
    EXPECT_EQ(rows[0].price, 1.00);
    EXPECT_EQ(rows[0].quantity, 4u);
    // The market sell meets the released buy rest in the book, recorded as a
    // plain order's fill at the book's price with a continuous trade id.
    EXPECT_EQ(rows[1].trade_id, 1u);
    EXPECT_EQ(rows[1].price, 1.01);
    EXPECT_EQ(rows[1].quantity, 3u);
    EXPECT_EQ(rows[1].result_code, 1);
    EXPECT_EQ(rows[1].aggressor_side, 1);
    EXPECT_EQ(rows[1].seller_order_id, 1u);
    EXPECT_EQ(rows[1].timestamp, 100 * ms);  // the pooled entry's own time
    // The released market order counts as a limit against limit trade, so together with the one
    // auction fill that total is 2.
    EXPECT_EQ(t.engine.stats.trades_market_limit, 0u);
    EXPECT_EQ(t.engine.stats.trades_limit_limit, 2u);
    const LobSnapshot book = t.engine.book.snapshot(5, 0, 0);
    EXPECT_EQ(book.bid_qtys, (std::vector<std::uint64_t>{3}));
}

TEST(CallAuctionEngine, display_collection_after_a_book_move_publishes_nothing_until_an_order_arrives) {
    TestEngine t(auction_config());
    t.engine.schedule = {day({{0, 1 * sec, AuctionKind::Continuous, false},
                              {1 * sec, 2 * sec, AuctionKind::CallCollectDisplay, false}})};
    start(t);
    t.io->orders.push_back(limit_order(1, Side::Buy, 1.00, 5, 0));
    t.io->orders.push_back(limit_order(2, Side::Sell, 1.05, 5, 0));
    pass(t, 10);
    ASSERT_EQ(t.engine.phase, SessionPhase::CallCollectDisplay);
    // The two orders that rested in the book are now pool entries. Moving them computes no
    // indicative; that waits for the next order.
    ASSERT_EQ(t.engine.pool.size(), 2u);
    EXPECT_FALSE(t.engine.current_indicative.has_value());
    for (const auto& message : t.io->feedback) EXPECT_FALSE(message.indicative.has_value());

    t.io->orders.push_back(limit_order(3, Side::Sell, 1.00, 2, 1 * sec));
    pass(t);
    ASSERT_TRUE(t.engine.current_indicative.has_value());
    // Sell 3 can trade 2 with the buy at 1.00, while the sell at 1.05 stays out of reach. The
    // count of 3 includes both moved orders, and the time is that of the eleventh pass.
    EXPECT_EQ(*t.engine.current_indicative, (Indicative{0, 1100 * ms, 1.00, 2, 3}));
}

// A schedule-mode engine collecting in a silent call phase, for direct calls.
void collect(TestEngine& t, const std::vector<SubmitOrder>& orders) {
    t.engine.rule = rule::PoolCollect{false, true};
    for (const auto& order : orders) pool_intake(t.engine, order, 10);
}

// The first uncross splits buy 1 over two sells and uses ids 1 and 2. The second must continue at
// 3, and its row carries the time given to uncross, 30, not the intake time of 10.
TEST(CallAuctionEngine, auction_trade_ids_run_on_across_uncrosses) {
    TestEngine t(auction_config());
    collect(t, {limit_order(1, Side::Buy, 1.00, 2, 0), limit_order(2, Side::Sell, 1.00, 1, 0),
                limit_order(3, Side::Sell, 1.00, 1, 0)});
    uncross(t.engine, 20);
    collect(t, {limit_order(4, Side::Buy, 2.00, 1, 0), limit_order(5, Side::Sell, 2.00, 1, 0)});
    uncross(t.engine, 30);
    const auto rows = fed_back_trades(t);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].trade_id, 1u);
    EXPECT_EQ(rows[1].trade_id, 2u);
    EXPECT_EQ(rows[2].trade_id, 3u);
    EXPECT_EQ(rows[2].timestamp, 30u);
}

TEST(CallAuctionEngine, auction_fills_are_persisted_only_while_a_run_is_open) {
    for (bool run_open : {false, true}) {
        SCOPED_TRACE(run_open ? "run open" : "no run");
        TestEngine t(auction_config());
        // Recording is enabled in both rounds, so the open run is the only difference. Feedback
        // gets the fill either way; just the row queued for storage depends on the run.
        t.engine.persistence.trade_records.enabled = true;
        if (run_open) t.engine.persistence_runtime.emplace();
        collect(t, {limit_order(1, Side::Buy, 1.00, 2, 0), limit_order(2, Side::Sell, 1.00, 2, 0)});
        uncross(t.engine, 20);
        EXPECT_EQ(t.engine.pending_trade_rows.size(), run_open ? 1u : 0u);
        EXPECT_EQ(fed_back_trades(t).size(), 1u);
    }
}

// With 0.99 bid against 1.00 asked both orders reach the book whole, at ticks 99 and 100, and no
// auction trade id is used up.
TEST(CallAuctionEngine, an_uncross_without_a_crossing_price_releases_everything_to_the_book) {
    TestEngine t(auction_config());
    collect(t, {limit_order(1, Side::Buy, 0.99, 5, 0), limit_order(2, Side::Sell, 1.00, 5, 0)});
    uncross(t.engine, 20);
    EXPECT_TRUE(fed_back_trades(t).empty());
    EXPECT_EQ(t.engine.book.best_bid(), 99);
    EXPECT_EQ(t.engine.book.best_ask(), 100);
    EXPECT_EQ(t.engine.auction_trade_counter, 0u);
}

}  // namespace
}  // namespace qorv::engine
