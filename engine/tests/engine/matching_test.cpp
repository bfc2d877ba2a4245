/*
 * Checks order matching at two levels: short hand-written scenarios, and a long random run that
 * compares OrderBook with ModelBook. Orders come from small builder functions and go through
 * apply_order, which changes the book and the MatchingState and reports what happened as
 * MatchEvents. Most scenarios use a Harness that keeps one event vector for all its calls, so
 * results must be read before the next order is applied. The price formula is also called
 * directly, with limits at both ends of the 64-bit range. The random run feeds each order to book
 * and model alike and stops at the first difference.
 */
#include "engine/matching.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "model_book.hpp"

namespace qorv::engine {

namespace {

using model::accepted;
using model::dump_book;
using model::fill;
using model::ModelBook;
using model::rested;

// Both ends of the price type, used as test prices and as the bounds that clamp_add saturates to.
constexpr std::int64_t max_ticks = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min_ticks = std::numeric_limits<std::int64_t>::min();

// The id also sets arrival data: id 3 gets sequence 3 and timestamp 503. Ascending ids therefore
// look like later arrivals, but the tests that reuse an id send a lower sequence after a higher
// one and rely on call order for priority.
IncomingOrder limit_order(Side side, std::int64_t price, std::uint64_t id, std::uint32_t qty,
                          std::uint32_t trader = 0) {
    return IncomingOrder{.kind = order_kind::Limit{price},
                         .order_id = id,
                         .timestamp = 500 + id,
                         .sequence = id,
                         .trader_id = trader,
                         .quantity = qty,
                         .stock_id = 0,
                         .side = side};
}

// Price 0 is only a filler for limit_order; replacing kind discards it, so the order carries no
// limit.
IncomingOrder market_order(Side side, std::uint64_t id, std::uint32_t qty, std::uint32_t trader = 0) {
    IncomingOrder order = limit_order(side, 0, id, qty, trader);
    order.kind = order_kind::Market{};
    return order;
}

// The order to remove is named inside kind, while message_id becomes the order_id echoed in the
// cancel event. Quantity 1 is a filler, and side need not match the side of the target.
IncomingOrder cancel_order(Side side, std::uint64_t target, std::uint64_t message_id) {
    IncomingOrder order = limit_order(side, 0, message_id, 1);
    order.kind = order_kind::Cancel{target};
    return order;
}

// One book with its matching state, which carries the price mode and the trade id counter from one
// order to the next. Each test builds its own, so nothing leaks between tests.
struct Harness {
    OrderBook book{1};
    MatchingState state;
    std::vector<MatchEvent> events;

    // Returns a reference to the shared vector, not a copy. The next call clears it, so a result
    // held by reference must be checked before another order is applied.
    const std::vector<MatchEvent>& apply(const IncomingOrder& order) {
        events.clear();
        book.apply_order(state, order, events);
        return events;
    }
    // Copies the levels of one side in the order for_each_level visits them, each as its price and
    // the (id, remaining quantity) pairs of its queue, oldest first. Comparing this with a Levels
    // value checks prices, quantities and time priority at once.
    std::vector<std::pair<std::int64_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>>> side(Side s) const {
        std::vector<std::pair<std::int64_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>>> out;
        book.for_each_level(s, [&](std::int64_t price, const PriceLevel& level) {
            out.emplace_back(price, std::vector<std::pair<std::uint64_t, std::uint32_t>>{});
            for (const RestingOrder& o : book.queue(level)) out.back().second.emplace_back(o.order_id, o.quantity);
        });
        return out;
    }
};

using Queue = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
using Levels = std::vector<std::pair<std::int64_t, Queue>>;

// --- the three price modes ---------------------------------------------------

struct ModeCase {
    PriceMode mode;
    // The price expected for both fills, not just the first, since both asks rest at 100.
    std::int64_t first_price;
};

class BuyAgainstTwoAsks : public ::testing::TestWithParam<ModeCase> {};

// The buy of 12 takes all 10 of order 1, leaving 2 to fill, then takes 2 of the 5 in order 2.
// Order 2 keeps 3 and the buy ends at 0, so no Rested event follows.
TEST_P(BuyAgainstTwoAsks, fills_oldest_first_at_the_mode_price_and_leaves_the_rest) {
    Harness h;
    h.state.price_mode = GetParam().mode;
    h.apply(limit_order(Side::Sell, 100, /*A*/ 1, 10, 31));
    h.apply(limit_order(Side::Sell, 100, /*B*/ 2, 5, 32));
    const IncomingOrder buy = limit_order(Side::Buy, 101, 3, 12, 33);
    const std::int64_t x = GetParam().first_price;

    EXPECT_EQ(h.apply(buy), (std::vector<MatchEvent>{accepted(3), fill(buy, 1, x, 1, 31, 10, 2, true),
                                                      fill(buy, 2, x, 2, 32, 2, 0, false)}));
    EXPECT_EQ(h.side(Side::Sell), (Levels{{100, Queue{{2, 3}}}}));
    // The level quantity in the snapshot must agree with the queue: 15 offered less 12 taken is 3.
    EXPECT_EQ(h.book.snapshot(1, 0, 0).ask_qtys, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(h.book.bid_levels(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, BuyAgainstTwoAsks,
                         ::testing::Values(ModeCase{PriceMode::Passive, 100},
                                           ModeCase{PriceMode::Midpoint, 100},  // (101 + 100) / 2 truncated
                                           ModeCase{PriceMode::Aggressive, 101}));

struct TradePriceCase {
    PriceMode mode;
    // Empty stands for a market order, which has no limit to average with or to trade at.
    std::optional<std::int64_t> limit;
    std::int64_t resting;
    std::int64_t expected;
};

class TradePrice : public ::testing::TestWithParam<TradePriceCase> {};

TEST_P(TradePrice, follows_mode_and_never_overflows) {
    const TradePriceCase& c = GetParam();
    EXPECT_EQ(trade_price(c.mode, c.limit, c.resting), c.expected);
}

// The midpoint is the exact sum halved and cut toward zero: 105 and 100 give 102.5, so 102, while
// -101 and -100 give -100.5, so -100. At the edges, max and max - 1 give max - 1, and min + 1 and
// min give min + 1, which a rounding-down shift would get wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, TradePrice,
    ::testing::Values(
        TradePriceCase{PriceMode::Passive, 105, 100, 100}, TradePriceCase{PriceMode::Aggressive, 105, 100, 105},
        TradePriceCase{PriceMode::Midpoint, 105, 100, 102},
        // Market orders trade at the resting price in every mode.
        TradePriceCase{PriceMode::Midpoint, std::nullopt, 100, 100},
        TradePriceCase{PriceMode::Aggressive, std::nullopt, 100, 100},
        // Truncation toward zero, also for negative prices.
        TradePriceCase{PriceMode::Midpoint, -101, -100, -100}, TradePriceCase{PriceMode::Midpoint, -1, 0, 0},
        // Sums beyond the 64-bit range.
        TradePriceCase{PriceMode::Midpoint, max_ticks, max_ticks, max_ticks},
        TradePriceCase{PriceMode::Midpoint, max_ticks, max_ticks - 1, max_ticks - 1},
        TradePriceCase{PriceMode::Midpoint, min_ticks, min_ticks, min_ticks},
        TradePriceCase{PriceMode::Midpoint, min_ticks + 1, min_ticks, min_ticks + 1}));

// The sum is 2 * max_ticks - 2, which would wrap to -4 in 64 bits and give a price of -2. The true
// half is max_ticks - 1, between the two limits.
TEST(Matching, midpoint_of_two_huge_positive_prices_trades_at_a_positive_price) {
    Harness h;
    h.state.price_mode = PriceMode::Midpoint;
    h.apply(limit_order(Side::Sell, max_ticks - 2, 1, 4));
    const auto& events = h.apply(limit_order(Side::Buy, max_ticks, 2, 4));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, MatchEventKind::FullFill);
    EXPECT_EQ(events[1].price, max_ticks - 1);
}

// --- crossing, resting, sweeping --------------------------------------------

TEST(Matching, buy_below_best_ask_rests_without_trading) {
    Harness h;
    h.apply(limit_order(Side::Sell, 100, 1, 5));
    EXPECT_EQ(h.apply(limit_order(Side::Buy, 99, 2, 4)), (std::vector<MatchEvent>{accepted(2), rested(2, 4)}));
    EXPECT_EQ(h.book.best_bid(), 99);
    EXPECT_EQ(h.book.best_ask(), 100);
    // Resting uses up no trade id; only fills advance the counter.
    EXPECT_EQ(h.state.trade_id_counter, 0u);
}

// Crossing includes equality: a sell limit of 100 meets a bid of 100. Equal quantities use up both
// orders, so nothing is left on either side.
TEST(Matching, sell_at_exactly_the_best_bid_trades) {
    Harness h;
    h.apply(limit_order(Side::Buy, 100, 1, 5, 41));
    const IncomingOrder sell = limit_order(Side::Sell, 100, 2, 5, 42);
    EXPECT_EQ(h.apply(sell), (std::vector<MatchEvent>{accepted(2), fill(sell, 1, 100, 1, 41, 5, 0, true)}));
    EXPECT_TRUE(h.book.empty());
}

// Buyer and seller follow the side of each order, not who arrived first, while the event's side is
// that of the incoming order. Order 1 keeps 5 - 3 = 2 in the book.
TEST(Matching, sell_aggressor_makes_the_resting_order_the_buyer) {
    Harness h;
    h.apply(limit_order(Side::Buy, 100, 1, 5, 41));
    const auto& events = h.apply(limit_order(Side::Sell, 95, 2, 3, 42));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].buyer_order_id, 1u);
    EXPECT_EQ(events[1].seller_order_id, 2u);
    EXPECT_EQ(events[1].buyer_trader_id, 41u);
    EXPECT_EQ(events[1].seller_trader_id, 42u);
    EXPECT_EQ(events[1].side, Side::Sell);
    EXPECT_FALSE(events[1].resting_filled);
    EXPECT_EQ(h.side(Side::Buy), (Levels{{100, Queue{{1, 2}}}}));
}

// The 5 on offer trade at 100, and the remaining 3 rest at the buy's own limit of 102, not at the
// trade price. The emptied ask level must disappear as well.
TEST(Matching, partial_fill_rests_the_remainder_at_the_limit) {
    Harness h;
    h.apply(limit_order(Side::Sell, 100, 1, 5, 41));
    const IncomingOrder buy = limit_order(Side::Buy, 102, 2, 8, 42);
    EXPECT_EQ(h.apply(buy),
              (std::vector<MatchEvent>{accepted(2), fill(buy, 1, 100, 1, 41, 5, 3, true), rested(2, 3)}));
    EXPECT_EQ(h.side(Side::Buy), (Levels{{102, Queue{{2, 3}}}}));
    EXPECT_EQ(h.book.ask_levels(), 0u);
}

// The buy of 7 takes 5 from order 3 at 100, then 2 from order 1 at 101. Order 1 keeps 3 and stays
// ahead of order 2, so the next buy of 4 takes those 3 and then 1 from order 2.
TEST(Matching, better_price_beats_earlier_arrival_and_partly_filled_order_keeps_its_place) {
    Harness h;
    h.apply(limit_order(Side::Sell, 101, 1, 5));
    h.apply(limit_order(Side::Sell, 101, 2, 5));
    h.apply(limit_order(Side::Sell, 100, 3, 5));  // newest, best price
    const auto& first = h.apply(limit_order(Side::Buy, 101, 4, 7));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1].resting_order_id, 3u);
    EXPECT_EQ(first[2].resting_order_id, 1u);
    EXPECT_EQ(h.side(Side::Sell), (Levels{{101, Queue{{1, 3}, {2, 5}}}}));
    // From here on first refers to the events of this second buy, as both names refer to the
    // harness vector.
    const auto& second = h.apply(limit_order(Side::Buy, 101, 5, 4));
    EXPECT_EQ(second[1].resting_order_id, 1u);
    EXPECT_EQ(second[2].resting_order_id, 2u);
}

// Price comes before arrival, so order 2 at 100 fills before order 1 at 101, and the quantity left
// runs 20, 15, 10. A market order has no price to rest at, so the last 10 are reported as
// MarketFail and dropped.
TEST(Matching, market_buy_sweeps_levels_then_fails_for_the_rest) {
    Harness h;
    h.apply(limit_order(Side::Sell, 101, 1, 5, 41));
    h.apply(limit_order(Side::Sell, 100, 2, 5, 42));
    const IncomingOrder buy = market_order(Side::Buy, 3, 20, 43);
    EXPECT_EQ(h.apply(buy), (std::vector<MatchEvent>{
                                accepted(3),
                                fill(buy, 1, 100, 2, 42, 5, 15, true),
                                fill(buy, 2, 101, 1, 41, 5, 10, true),
                                {.kind = MatchEventKind::MarketFail, .order_id = 3, .quantity = 10, .side = Side::Buy},
                            }));
    EXPECT_TRUE(h.book.empty());
    EXPECT_EQ(h.book.order_count(), 0u);
}

// The only resting order is on the sell side, the same as the incoming one, and must not be
// touched. The failure reports the full 9.
TEST(Matching, market_order_against_empty_side_fails_whole) {
    Harness h;
    h.apply(limit_order(Side::Sell, 100, 1, 5));
    EXPECT_EQ(h.apply(market_order(Side::Sell, 2, 9)),
              (std::vector<MatchEvent>{
                  accepted(2),
                  {.kind = MatchEventKind::MarketFail, .order_id = 2, .quantity = 9, .side = Side::Sell}}));
    EXPECT_EQ(h.side(Side::Sell), (Levels{{100, Queue{{1, 5}}}}));
}

// MarketFail is reported only for a quantity left over; here 5 meets 5 and the FullFill is the
// last event.
TEST(Matching, market_order_completed_exactly_ends_with_its_last_fill) {
    Harness h;
    h.apply(limit_order(Side::Buy, 100, 1, 5));
    const auto& events = h.apply(market_order(Side::Sell, 2, 5));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back().kind, MatchEventKind::FullFill);
}

// The three orders would otherwise cross at 200, rest at 50 and run as a market order. With
// quantity 0 each stops after Accepted: no fill, no empty entry in the queue and no MarketFail.
TEST(Matching, zero_quantity_order_is_only_accepted) {
    for (const IncomingOrder& order : {limit_order(Side::Buy, 200, 9, 0), limit_order(Side::Buy, 50, 9, 0),
                                       market_order(Side::Buy, 9, 0)}) {
        Harness h;
        h.apply(limit_order(Side::Sell, 100, 1, 5));
        EXPECT_EQ(h.apply(order), (std::vector<MatchEvent>{accepted(9)}));
        EXPECT_EQ(h.side(Side::Sell), (Levels{{100, Queue{{1, 5}}}}));
        EXPECT_EQ(h.book.bid_levels(), 0u);
        EXPECT_EQ(h.state.trade_id_counter, 0u);
    }
}

// The counter holds the last id given out, so starting from 40 the first trade is 41. The buy at
// 102 takes the asks at 101 and 102 as trades 41 and 42, and the market order takes 103 as trade
// 43.
TEST(Matching, trade_ids_run_on_across_orders_from_the_counter) {
    Harness h;
    h.state.trade_id_counter = 40;
    for (std::uint64_t id = 1; id <= 3; ++id) h.apply(limit_order(Side::Sell, 100 + id, id, 1));
    const auto& first = h.apply(limit_order(Side::Buy, 102, 4, 2));
    EXPECT_EQ(first[1].trade_id, 41u);
    EXPECT_EQ(first[2].trade_id, 42u);
    const auto& second = h.apply(market_order(Side::Buy, 5, 1));
    EXPECT_EQ(second[1].trade_id, 43u);
    EXPECT_EQ(h.state.trade_id_counter, 43u);
}

// --- cancels ------------------------------------------------------------------

TEST(Matching, cancel_removes_the_resting_order_once) {
    Harness h;
    h.apply(limit_order(Side::Buy, 100, 1, 5));
    h.apply(limit_order(Side::Buy, 100, 2, 6));
    // The target is found by id alone: a cancel marked Sell removes a bid, and the event reports
    // the side and quantity of the removed order. Cancels produce no Accepted event. The repeat
    // below fails and leaves the resting fields at their defaults.
    EXPECT_EQ(h.apply(cancel_order(Side::Sell, 1, 77)),
              (std::vector<MatchEvent>{{.kind = MatchEventKind::CancelSuccess,
                                        .order_id = 77,
                                        .resting_order_id = 1,
                                        .quantity = 5,
                                        .side = Side::Buy}}));
    EXPECT_EQ(h.book.snapshot(5, 0, 0).bid_qtys, (std::vector<std::uint64_t>{6}));
    EXPECT_EQ(h.apply(cancel_order(Side::Sell, 1, 77)),
              (std::vector<MatchEvent>{{.kind = MatchEventKind::CancelFail, .order_id = 77}}));
}

// The market buy takes 4 of the 10, so the cancel must report the 6 still open, not the size at
// entry.
TEST(Matching, cancel_reports_the_partly_filled_remaining_quantity) {
    Harness h;
    h.apply(limit_order(Side::Sell, 100, 1, 10));
    h.apply(market_order(Side::Buy, 2, 4));
    const auto& events = h.apply(cancel_order(Side::Sell, 1, 1));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, MatchEventKind::CancelSuccess);
    EXPECT_EQ(events[0].quantity, 6u);
    EXPECT_EQ(events[0].side, Side::Sell);
}

// Covers an id never seen and one that was filled completely. The second fails only if a full fill
// also removes the order's index entry, not just its place in the queue.
TEST(Matching, cancel_of_unknown_or_filled_id_fails) {
    Harness h;
    EXPECT_EQ(h.apply(cancel_order(Side::Buy, 5, 5)).at(0).kind, MatchEventKind::CancelFail);
    h.apply(limit_order(Side::Sell, 100, 1, 3));
    h.apply(limit_order(Side::Buy, 100, 2, 3));
    EXPECT_EQ(h.apply(cancel_order(Side::Sell, 1, 1)).at(0).kind, MatchEventKind::CancelFail);
}

// The level at 100 must go with its last order. If it stayed behind empty, best_ask would still
// say 100 and the buy at 101 would be treated as crossing.
TEST(Matching, cancelling_last_order_of_best_level_moves_best_price) {
    Harness h;
    h.apply(limit_order(Side::Sell, 100, 1, 3));
    h.apply(limit_order(Side::Sell, 103, 2, 3));
    h.apply(cancel_order(Side::Sell, 1, 1));
    EXPECT_EQ(h.book.best_ask(), 103);
    EXPECT_EQ(h.book.ask_levels(), 1u);
    // A buy at 101 no longer crosses.
    EXPECT_EQ(h.apply(limit_order(Side::Buy, 101, 3, 1)), (std::vector<MatchEvent>{accepted(3), rested(3, 1)}));
}

// --- duplicate order ids ------------------------------------------------------

TEST(MatchingDuplicateIds, cancel_removes_the_newest_order_and_the_older_still_matches_first) {
    // The index keeps one entry per id, and the newest order with that id owns it. The cancel
    // therefore removes the 5 and leaves the 3 at the front of the queue.
    Harness h;
    h.apply(limit_order(Side::Sell, 100, 7, 3, 1));  // older
    h.apply(limit_order(Side::Sell, 100, 8, 4, 2));
    h.apply(limit_order(Side::Sell, 100, 7, 5, 3));  // newer, same id
    const auto& cancelled = h.apply(cancel_order(Side::Sell, 7, 7));
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].kind, MatchEventKind::CancelSuccess);
    EXPECT_EQ(cancelled[0].quantity, 5u);
    EXPECT_EQ(h.side(Side::Sell), (Levels{{100, Queue{{7, 3}, {8, 4}}}}));
    // The older one has no index entry any more, but keeps its time priority.
    EXPECT_EQ(h.apply(cancel_order(Side::Sell, 7, 7)).at(0).kind, MatchEventKind::CancelFail);
    // The market buy of 4 takes 3 from the older order 7, then 1 from order 8. Trader 1 shows that
    // it is the older of the two orders with id 7.
    const auto& fills = h.apply(market_order(Side::Buy, 9, 4));
    EXPECT_EQ(fills[1].resting_order_id, 7u);
    EXPECT_EQ(fills[1].seller_trader_id, 1u);
    EXPECT_EQ(fills[2].resting_order_id, 8u);
}

// Filling an order may remove the index entry only if the entry points at that very order. Here it
// points at the newer bid at 90, so erasing by id alone would make the later cancel fail.
TEST(MatchingDuplicateIds, filling_the_older_order_keeps_the_newer_cancellable) {
    Harness h;
    h.apply(limit_order(Side::Buy, 100, 7, 3));  // older, better price
    h.apply(limit_order(Side::Buy, 90, 7, 5));   // newer, other level
    const auto& fills = h.apply(limit_order(Side::Sell, 100, 9, 3));
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_TRUE(fills[1].resting_filled);
    const auto& cancelled = h.apply(cancel_order(Side::Buy, 7, 7));
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].kind, MatchEventKind::CancelSuccess);
    EXPECT_EQ(cancelled[0].quantity, 5u);
    EXPECT_TRUE(h.book.empty());
}

// Both sides share one index, so the sell takes over id 7 from the bid. A cancel marked Buy then
// removes the sell of 4, while the bid stays in the book without an entry.
TEST(MatchingDuplicateIds, newer_order_on_the_other_side_takes_over_the_index) {
    Harness h;
    h.apply(limit_order(Side::Buy, 90, 7, 3));
    h.apply(limit_order(Side::Sell, 110, 7, 4));
    const auto& cancelled = h.apply(cancel_order(Side::Buy, 7, 7));
    EXPECT_EQ(cancelled.at(0).side, Side::Sell);
    EXPECT_EQ(cancelled.at(0).quantity, 4u);
    EXPECT_EQ(h.side(Side::Buy), (Levels{{90, Queue{{7, 3}}}}));
    EXPECT_EQ(h.book.ask_levels(), 0u);
}

// --- differential check against a plain model -----------------------------
//
// Many duplicate ids and awkward prices, against the model of model_book.hpp.

enum class PriceSpread { Tight, Wide, Drifting, Extreme };

struct DifferentialCase {
    PriceSpread spread;
    PriceMode mode;
    // Fixes the generator, so a failing step can be reached again. The mapping done by
    // uniform_int_distribution is left to the standard library, so another library may produce a
    // different flow.
    std::uint32_t seed;
};

class MatchingAgainstModel : public ::testing::TestWithParam<DifferentialCase> {};

// Book and model get the same orders, and their events, level counts and best prices are compared
// after each one. ASSERT ends the run at the first mismatch, since later ones would only follow
// from it.
TEST_P(MatchingAgainstModel, every_event_and_every_level_agree) {
    const DifferentialCase c = GetParam();
    std::mt19937_64 rng(c.seed);
    auto uniform = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    // Adds in 128 bits and then clamps, so max_ticks + 2 gives max_ticks instead of overflowing.
    auto clamp_add = [](std::int64_t a, std::int64_t b) {
        const __int128 s = static_cast<__int128>(a) + b;
        return static_cast<std::int64_t>(std::clamp<__int128>(s, min_ticks, max_ticks));
    };
    // Moves only in the Drifting case. In the Tight case it stays 0, which packs the prices into
    // -20 to 20 and builds long queues.
    std::int64_t mid = 0;
    auto next_price = [&]() -> std::int64_t {
        switch (c.spread) {
            case PriceSpread::Tight:
                return mid + uniform(-20, 20);
            case PriceSpread::Wide:
                return uniform(-400'000, 400'000);
            case PriceSpread::Drifting:
                // Each draw shifts the centre for good, by up to 3,000 ticks, so older levels can
                // end up far from the new prices.
                mid += uniform(-3'000, 3'000);
                return mid + uniform(-50, 50);
            case PriceSpread::Extreme: {
                static constexpr std::int64_t picks[] = {min_ticks, min_ticks + 1, min_ticks + 4000, -1, 0, 1,
                                                         max_ticks - 70'000, max_ticks - 1, max_ticks};
                // One draw in four is any 64-bit value. The others start from one of the nine
                // picks, and about half of those are then moved by up to 2 ticks.
                if (uniform(0, 3) == 0) return static_cast<std::int64_t>(rng());
                return clamp_add(picks[uniform(0, 8)], uniform(0, 1) ? 0 : uniform(-2, 2));
            }
        }
        // Not reached for the four named spreads; it gives the lambda a return value on the path
        // after the switch.
        return 0;
    };

    OrderBook book(1);
    MatchingState state{.trade_id_counter = 0, .price_mode = c.mode};
    ModelBook model;
    std::vector<MatchEvent> got, want;
    std::uint64_t sequence = 0;

    for (int step = 0; step < 30'000; ++step) {
        // With 30,000 steps over 300 ids, reuse is constant, which exercises the rule that the
        // newest order owns the index entry.
        const std::uint64_t id = static_cast<std::uint64_t>(uniform(1, 300));  // many duplicates
        const Side side = uniform(0, 1) ? Side::Buy : Side::Sell;
        // The range includes 0, so orders that are accepted and do nothing more also occur in the
        // flow.
        const std::uint32_t qty = static_cast<std::uint32_t>(uniform(0, 12));
        IncomingOrder in{.order_id = id,
                         .timestamp = static_cast<std::uint64_t>(step),
                         .sequence = ++sequence,
                         .trader_id = static_cast<std::uint32_t>(uniform(1, 9)),
                         .quantity = qty,
                         .stock_id = 0,
                         .side = side};
        // Shares out the flow: 0 to 54 gives limits, 55 to 62 market orders, and 63 to 99 cancels.
        const std::int64_t roll = uniform(0, 99);
        if (roll < 55) {
            // Keep limit prices around the opposite best so that orders both
            // rest and cross.
            std::int64_t price = next_price();
            // Rolls 0 to 14 replace the drawn price with one within 5 ticks of the opposite best:
            // with a best ask of 100, a buy lands from 95 to 105. Extreme keeps its own prices.
            // Asking the book is as good as asking the model, since the previous step found their
            // bests equal.
            if (c.spread != PriceSpread::Extreme && roll < 15) {
                const auto best = side == Side::Buy ? book.best_ask() : book.best_bid();
                if (best) price = clamp_add(*best, uniform(-5, 5));
            }
            in.kind = order_kind::Limit{price};
        } else if (roll < 63) {
            in.kind = order_kind::Market{};
        } else {
            // The id may belong to no resting order, so both outcomes of a cancel are compared.
            in.kind = order_kind::Cancel{id};
        }
        got.clear();
        want.clear();
        book.apply_order(state, in, got);
        model.apply(in, c.mode, want);
        ASSERT_EQ(got, want) << "step " << step;

        // Dumping every queue is the costly check, so it runs on every 97th step and on each of
        // the last 99. Level counts and best prices below are checked on every step.
        if (step % 97 == 0 || step > 29'900) {
            ASSERT_EQ(dump_book(book, Side::Buy), ModelBook::dump(model.bids)) << "bids at step " << step;
            ASSERT_EQ(dump_book(book, Side::Sell), ModelBook::dump(model.asks)) << "asks at step " << step;
        }
        ASSERT_EQ(book.bid_levels(), model.bids.size()) << "step " << step;
        ASSERT_EQ(book.ask_levels(), model.asks.size()) << "step " << step;
        // The first entry of each model map is its best price, so bids must be sorted from the
        // highest down. An empty side has to give an empty optional, not a price of 0.
        ASSERT_EQ(book.best_bid(), model.bids.empty() ? std::nullopt : std::optional(model.bids.begin()->first));
        ASSERT_EQ(book.best_ask(), model.asks.empty() ? std::nullopt : std::optional(model.asks.begin()->first));
        // The index must be emptied together with the sides, or a later cancel in the model could
        // name an order that is gone. The trade counters are left running on both sides, so the
        // final comparison covers the trades before and after the clear.
        if (step == 15'000) {
            // A clear halfway through must leave both as good as new.
            book.clear();
            model.bids.clear();
            model.asks.clear();
            model.index.clear();
        }
    }
    EXPECT_EQ(state.trade_id_counter, model.trade_ids);
}

// Extreme runs with Midpoint, where sums leave the 64-bit range, and with Aggressive, where trades
// take place at the limits themselves.
INSTANTIATE_TEST_SUITE_P(
    Spreads, MatchingAgainstModel,
    ::testing::Values(DifferentialCase{PriceSpread::Tight, PriceMode::Passive, 1},
                      DifferentialCase{PriceSpread::Tight, PriceMode::Midpoint, 2},
                      DifferentialCase{PriceSpread::Wide, PriceMode::Aggressive, 3},
                      DifferentialCase{PriceSpread::Wide, PriceMode::Passive, 4},
                      DifferentialCase{PriceSpread::Drifting, PriceMode::Midpoint, 5},
                      DifferentialCase{PriceSpread::Drifting, PriceMode::Passive, 6},
                      DifferentialCase{PriceSpread::Extreme, PriceMode::Midpoint, 7},
                      DifferentialCase{PriceSpread::Extreme, PriceMode::Aggressive, 8}));

}  // namespace
}  // namespace qorv::engine
