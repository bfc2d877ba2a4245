#include "engine/order_book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "engine/matching.hpp"

namespace qorv::engine {
namespace {

constexpr std::int64_t max_ticks = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min_ticks = std::numeric_limits<std::int64_t>::min();

// What a whole-side walk shows of one level.
struct LevelDump {
    std::int64_t price;
    std::uint64_t total_quantity;
    std::vector<std::uint64_t> order_ids;
    bool operator==(const LevelDump&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LevelDump& level) {
    os << "{price " << level.price << ", total " << level.total_quantity << ", ids";
    for (auto id : level.order_ids) os << ' ' << id;
    return os << '}';
}

std::vector<LevelDump> dump_side(const OrderBook& book, Side side) {
    std::vector<LevelDump> out;
    book.for_each_level(side, [&](std::int64_t price, const PriceLevel& level) {
        LevelDump dump{price, level.total_quantity, {}};
        for (const RestingOrder& order : book.queue(level)) dump.order_ids.push_back(order.order_id);
        out.push_back(std::move(dump));
    });
    return out;
}

LobSnapshot empty_snapshot(std::uint16_t stock_id, std::uint64_t timestamp, std::uint64_t sequence) {
    LobSnapshot snap;
    snap.stock_id = stock_id;
    snap.timestamp = timestamp;
    snap.sequence = sequence;
    return snap;
}

void rest(OrderBook& book, Side side, std::int64_t price, std::uint64_t id, std::uint32_t quantity) {
    book.rest_order(side, price, id, /*timestamp=*/1000 + id, /*sequence=*/id, /*trader_id=*/7, quantity);
}

std::vector<MatchEvent> cancel(OrderBook& book, std::uint64_t target) {
    MatchingState state;
    std::vector<MatchEvent> events;
    book.apply_order(state, IncomingOrder{.kind = order_kind::Cancel{target}, .order_id = target}, events);
    return events;
}

// --- price conversion ------------------------------------------------------

struct TicksCase {
    double price;
    std::uint32_t scale;
    std::int64_t ticks;
};

class PriceToTicks : public ::testing::TestWithParam<TicksCase> {};

TEST_P(PriceToTicks, rounds_half_away_from_zero_and_saturates) {
    const TicksCase& c = GetParam();
    EXPECT_EQ(price_to_ticks(c.price, c.scale), c.ticks) << "price " << c.price << " scale " << c.scale;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PriceToTicks,
    ::testing::Values(TicksCase{100.25, 100, 10025}, TicksCase{2.5, 1, 3}, TicksCase{-2.5, 1, -3},
                      TicksCase{0.5, 1, 1}, TicksCase{-0.5, 1, -1}, TicksCase{1.49, 1, 1}, TicksCase{-1.51, 1, -2},
                      TicksCase{0.0, 100, 0}, TicksCase{std::nan(""), 100, 0},
                      // Just below one half stays 0 (adding 0.5 first would round it up).
                      TicksCase{0.49999999999999994, 1, 0}, TicksCase{-0.49999999999999994, 1, 0},
                      // Either side of 2^52, where every double is a whole number.
                      TicksCase{4503599627370495.5, 1, 4503599627370496},
                      TicksCase{-4503599627370495.5, 1, -4503599627370496},
                      TicksCase{4503599627370497.0, 1, 4503599627370497},
                      TicksCase{-9007199254740994.0, 1, -9007199254740994},
                      TicksCase{1e300, 100, max_ticks}, TicksCase{-1e300, 100, min_ticks},
                      TicksCase{std::numeric_limits<double>::infinity(), 1, max_ticks},
                      TicksCase{-std::numeric_limits<double>::infinity(), 1, min_ticks},
                      // 2^63 itself is out of range; -2^63 is the smallest value.
                      TicksCase{9223372036854775808.0, 1, max_ticks},
                      TicksCase{-9223372036854775808.0, 1, min_ticks},
                      // The largest double below 2^63 converts exactly.
                      TicksCase{9223372036854774784.0, 1, 9223372036854774784},
                      TicksCase{5.0, 0, 0}));

// Against std::round (half away from zero) over the values where rounding
// is decided: whole numbers and halves, the doubles either side of each, and
// prices in cents at the usual scales, whose products land a hair off their
// whole number. Magnitudes run up to 2^53, across the 2^52 boundary where
// the fast path ends.
TEST(PriceToTicksAgainstRound, agrees_on_halves_their_neighbours_and_scaled_cents) {
    std::mt19937_64 rng(5);
    auto reference = [](double price, std::uint32_t scale) {
        return static_cast<std::int64_t>(std::round(price * static_cast<double>(scale)));
    };
    for (int i = 0; i < 200'000; ++i) {
        const int magnitude_bits = static_cast<int>(rng() % 54);
        const double whole = static_cast<double>(rng() >> (64 - std::max(magnitude_bits, 1)));
        const double sign = rng() % 2 ? 1.0 : -1.0;
        for (const double base : {whole, whole + 0.5}) {
            for (const double value : {std::nextafter(base, -INFINITY), base, std::nextafter(base, INFINITY)}) {
                ASSERT_EQ(price_to_ticks(sign * value, 1), reference(sign * value, 1)) << std::hexfloat << sign * value;
            }
        }
        const double cents = sign * static_cast<double>(rng() % 100'000'000) / 100.0;
        for (const std::uint32_t scale : {1u, 10u, 100u, 1000u, 10000u}) {
            ASSERT_EQ(price_to_ticks(cents, scale), reference(cents, scale)) << std::hexfloat << cents << " x " << scale;
        }
    }
}

TEST(TicksToPrice, divides_by_the_scale) {
    EXPECT_EQ(ticks_to_price(10025, 100), 100.25);
    EXPECT_EQ(ticks_to_price(-3, 1), -3.0);
    EXPECT_EQ(ticks_to_price(max_ticks, 1), 9223372036854775808.0);
}

TEST(TicksToPrice, scale_zero_gives_infinite_or_nan_price) {
    EXPECT_TRUE(std::isinf(ticks_to_price(5, 0)));
    EXPECT_TRUE(std::isnan(ticks_to_price(0, 0)));
}

// --- snapshots --------------------------------------------------------------

TEST(OrderBookSnapshot, empty_book_yields_four_empty_lists_with_caller_stamps) {
    OrderBook book(100, 3);
    const LobSnapshot snap = book.snapshot(10, 123, 456);
    EXPECT_EQ(snap, empty_snapshot(3, 123, 456));
}

TEST(OrderBookSnapshot, lists_best_levels_first_up_to_depth) {
    OrderBook book(100);
    rest(book, Side::Buy, 100, 1, 1);
    rest(book, Side::Buy, 99, 2, 2);
    rest(book, Side::Buy, 101, 3, 3);
    rest(book, Side::Sell, 105, 4, 4);
    rest(book, Side::Sell, 102, 5, 5);

    const LobSnapshot two = book.snapshot(2, 0, 0);
    EXPECT_EQ(two.bid_prices, (std::vector<double>{1.01, 1.00}));
    EXPECT_EQ(two.bid_qtys, (std::vector<std::uint64_t>{3, 1}));

    const LobSnapshot five = book.snapshot(5, 0, 0);
    EXPECT_EQ(five.ask_prices, (std::vector<double>{1.02, 1.05}));
    EXPECT_EQ(five.ask_qtys, (std::vector<std::uint64_t>{5, 4}));
    EXPECT_EQ(five.bid_prices.size(), 3u);
}

TEST(OrderBookSnapshot, depth_zero_yields_empty_lists) {
    OrderBook book(1);
    rest(book, Side::Buy, 100, 1, 1);
    rest(book, Side::Sell, 101, 2, 1);
    const LobSnapshot snap = book.snapshot(0, 5, 6);
    EXPECT_TRUE(snap.bid_prices.empty() && snap.bid_qtys.empty());
    EXPECT_TRUE(snap.ask_prices.empty() && snap.ask_qtys.empty());
}

TEST(OrderBookSnapshot, huge_depth_reserves_only_existing_levels) {
    OrderBook book(1);
    rest(book, Side::Buy, 100, 1, 1);
    rest(book, Side::Buy, 90, 2, 1);
    const LobSnapshot snap = book.snapshot(std::numeric_limits<std::uint64_t>::max(), 0, 0);
    EXPECT_EQ(snap.bid_prices, (std::vector<double>{100.0, 90.0}));
    EXPECT_LE(snap.bid_prices.capacity(), 2u);
    EXPECT_LE(snap.bid_qtys.capacity(), 2u);
    EXPECT_EQ(snap.ask_prices.capacity(), 0u);
}

TEST(OrderBookSnapshot, orders_at_one_price_share_a_level_with_summed_quantity) {
    OrderBook book(1);
    rest(book, Side::Buy, 50, 1, 5);
    rest(book, Side::Buy, 50, 2, 7);
    const LobSnapshot snap = book.snapshot(10, 0, 0);
    EXPECT_EQ(snap.bid_prices, (std::vector<double>{50.0}));
    EXPECT_EQ(snap.bid_qtys, (std::vector<std::uint64_t>{12}));
    EXPECT_EQ(book.bid_levels(), 1u);
}

// --- levels and removal ----------------------------------------------------

TEST(OrderBookLevels, cancelling_middle_order_keeps_the_others_in_arrival_order) {
    OrderBook book(1);
    rest(book, Side::Sell, 10, 1, 3);
    rest(book, Side::Sell, 10, 2, 4);
    rest(book, Side::Sell, 10, 3, 5);
    ASSERT_EQ(cancel(book, 2).at(0).kind, MatchEventKind::CancelSuccess);
    EXPECT_EQ(dump_side(book, Side::Sell), (std::vector<LevelDump>{{10, 8, {1, 3}}}));
}

TEST(OrderBookLevels, cancelling_only_order_of_a_level_removes_the_level) {
    OrderBook book(1);
    rest(book, Side::Buy, 10, 1, 3);
    rest(book, Side::Buy, 9, 2, 3);
    ASSERT_EQ(cancel(book, 1).at(0).kind, MatchEventKind::CancelSuccess);
    EXPECT_EQ(book.bid_levels(), 1u);
    EXPECT_EQ(book.best_bid(), 9);
    EXPECT_EQ(book.snapshot(10, 0, 0).bid_prices, (std::vector<double>{9.0}));
}

TEST(OrderBookLevels, best_prices_are_absent_on_empty_sides) {
    OrderBook book(1);
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    rest(book, Side::Sell, 42, 1, 1);
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), 42);
}

TEST(OrderBookLevels, walks_sides_in_price_order_across_any_tick_values) {
    // Prices near each other share the flat window; far and extreme ones do
    // not, and the walk must still interleave them in price order.
    OrderBook book(1);
    const std::vector<std::int64_t> prices{0, 5, -3, max_ticks, min_ticks, 1'000'000'000'000, -1'000'000'000'000,
                                           max_ticks - 1, min_ticks + 1, 200'000, -200'000};
    std::uint64_t id = 1;
    for (std::int64_t price : prices) {
        rest(book, Side::Buy, price, id++, 1);
        rest(book, Side::Sell, price, id++, 2);
    }
    std::vector<std::int64_t> ascending = prices;
    std::sort(ascending.begin(), ascending.end());

    std::vector<std::int64_t> bid_walk, ask_walk;
    book.for_each_level(Side::Buy, [&](std::int64_t price, const PriceLevel&) { bid_walk.push_back(price); });
    book.for_each_level(Side::Sell, [&](std::int64_t price, const PriceLevel&) { ask_walk.push_back(price); });
    EXPECT_EQ(ask_walk, ascending);
    EXPECT_EQ(bid_walk, std::vector<std::int64_t>(ascending.rbegin(), ascending.rend()));
    EXPECT_EQ(book.best_bid(), max_ticks);
    EXPECT_EQ(book.best_ask(), min_ticks);
    EXPECT_EQ(book.bid_levels(), prices.size());
    EXPECT_EQ(book.ask_levels(), prices.size());

    // Emptying the extremes moves the best prices to the next levels.
    ASSERT_EQ(cancel(book, 7).at(0).kind, MatchEventKind::CancelSuccess);  // bid at max
    ASSERT_EQ(cancel(book, 10).at(0).kind, MatchEventKind::CancelSuccess);  // ask at min
    EXPECT_EQ(book.best_bid(), max_ticks - 1);
    EXPECT_EQ(book.best_ask(), min_ticks + 1);
}

TEST(OrderBookLevels, level_queue_keeps_every_order_field) {
    OrderBook book(1);
    book.rest_order(Side::Buy, -7, 99, 1234, 55, 8, 17);
    std::vector<RestingOrder> seen;
    book.for_each_level(Side::Buy, [&](std::int64_t price, const PriceLevel& level) {
        EXPECT_EQ(price, -7);
        for (const RestingOrder& order : book.queue(level)) seen.push_back(order);
    });
    EXPECT_EQ(seen, (std::vector<RestingOrder>{{.order_id = 99, .timestamp = 1234, .sequence = 55, .trader_id = 8,
                                                .quantity = 17}}));
}

// --- clear and the auction's book move -------------------------------------

TEST(OrderBookClear, empties_book_and_index_but_keeps_sequence_and_scale) {
    OrderBook book(100, 2);
    book.sequence = 41;
    rest(book, Side::Buy, 100, 1, 5);
    rest(book, Side::Sell, 2'000'000'000'000, 2, 5);  // outside the window
    book.clear();

    EXPECT_EQ(book.snapshot(10, 0, 0), empty_snapshot(2, 0, 0));
    EXPECT_EQ(book.bid_levels() + book.ask_levels(), 0u);
    EXPECT_EQ(book.order_count(), 0u);
    EXPECT_EQ(cancel(book, 1).at(0).kind, MatchEventKind::CancelFail);
    EXPECT_EQ(cancel(book, 2).at(0).kind, MatchEventKind::CancelFail);
    EXPECT_EQ(book.sequence, 41u);
    EXPECT_EQ(book.price_scale, 100u);

    // The book is usable again at once.
    rest(book, Side::Buy, 300, 3, 1);
    EXPECT_EQ(book.best_bid(), 300);
}

TEST(OrderBookMove, moves_bids_best_first_then_asks_best_first_in_arrival_order) {
    OrderBook book(1, 4);
    book.sequence = 9;
    book.rest_order(Side::Buy, 99, 1, 11, 1, 21, 5);
    book.rest_order(Side::Buy, 100, 2, 12, 2, 22, 6);
    book.rest_order(Side::Buy, 100, 3, 13, 3, 23, 7);
    book.rest_order(Side::Sell, 105, 4, 14, 4, 24, 8);
    book.rest_order(Side::Sell, 102, 5, 15, 5, 25, 9);

    std::vector<IncomingOrder> pool{IncomingOrder{.kind = order_kind::Market{}, .order_id = 77}};
    book.move_orders_into(pool);

    auto limit = [](std::int64_t price, std::uint64_t id, std::uint64_t ts, std::uint32_t trader, std::uint32_t qty,
                    Side side) {
        return IncomingOrder{.kind = order_kind::Limit{price},
                             .order_id = id,
                             .timestamp = ts,
                             .sequence = id,
                             .trader_id = trader,
                             .quantity = qty,
                             .stock_id = 4,
                             .side = side};
    };
    EXPECT_EQ(pool, (std::vector<IncomingOrder>{
                        IncomingOrder{.kind = order_kind::Market{}, .order_id = 77},
                        limit(100, 2, 12, 22, 6, Side::Buy),
                        limit(100, 3, 13, 23, 7, Side::Buy),
                        limit(99, 1, 11, 21, 5, Side::Buy),
                        limit(102, 5, 15, 25, 9, Side::Sell),
                        limit(105, 4, 14, 24, 8, Side::Sell),
                    }));
    EXPECT_TRUE(book.empty());
    EXPECT_EQ(book.order_count(), 0u);
    EXPECT_EQ(cancel(book, 2).at(0).kind, MatchEventKind::CancelFail);
    EXPECT_EQ(book.sequence, 9u);
}

// --- growth ------------------------------------------------------------------

// Far more orders than one index part or one pool segment holds, with ids
// spread over the whole 64-bit range and some repeated: every cancel must
// still find exactly the newest order of its id, and every other order must
// keep its place, through many part splits and segment additions and again
// after a clear.
TEST(OrderBookGrowth, a_book_grown_to_hundreds_of_thousands_of_orders_cancels_each_by_its_newest_id) {
    OrderBook book(1);
    std::mt19937_64 rng(42);
    for (int round = 0; round < 2; ++round) {
        std::map<std::uint64_t, std::vector<std::uint32_t>> resting;  // id -> quantities, oldest first
        std::vector<std::uint64_t> ids;
        std::uint64_t total_quantity = 0;
        std::size_t total_orders = 0;
        for (std::uint32_t i = 0; i < 300'000; ++i) {
            const bool repeat = !ids.empty() && rng() % 50 == 0;
            const std::uint64_t id = repeat ? ids[rng() % ids.size()] : rng();
            const std::uint32_t quantity = 1 + static_cast<std::uint32_t>(rng() % 1000);
            rest(book, i % 2 ? Side::Buy : Side::Sell, 1000 + static_cast<std::int64_t>(rng() % 4000) *
                 (i % 2 ? -1 : 1), id, quantity);
            if (!repeat) ids.push_back(id);
            resting[id].push_back(quantity);
            total_quantity += quantity;
            ++total_orders;
            // Cancels while growing, so parts split while holding holes.
            if (i % 3 == 0) {
                const std::uint64_t target = ids[rng() % ids.size()];
                const auto events = cancel(book, target);
                auto& queue = resting[target];
                if (queue.empty()) {
                    ASSERT_EQ(events.at(0).kind, MatchEventKind::CancelFail) << "id " << target;
                } else {
                    ASSERT_EQ(events.at(0).kind, MatchEventKind::CancelSuccess) << "id " << target;
                    ASSERT_EQ(events.at(0).quantity, queue.back()) << "the newest order of id " << target;
                    total_quantity -= queue.back();
                    --total_orders;
                    queue.clear();  // older orders of the id are no longer indexed
                }
            }
        }
        std::uint64_t booked = 0;
        for (Side side : {Side::Buy, Side::Sell}) {
            book.for_each_level(side, [&](std::int64_t, const PriceLevel& level) { booked += level.total_quantity; });
        }
        EXPECT_EQ(booked, total_quantity) << "round " << round;
        EXPECT_EQ(book.order_count(), total_orders) << "round " << round;

        std::shuffle(ids.begin(), ids.end(), rng);
        for (const std::uint64_t id : ids) {
            const auto events = cancel(book, id);
            const auto& queue = resting[id];
            if (queue.empty()) {
                ASSERT_EQ(events.at(0).kind, MatchEventKind::CancelFail) << "id " << id;
            } else {
                ASSERT_EQ(events.at(0).kind, MatchEventKind::CancelSuccess) << "id " << id;
                ASSERT_EQ(events.at(0).resting_order_id, id);
                ASSERT_EQ(events.at(0).quantity, queue.back()) << "the newest order of id " << id;
            }
        }
        book.clear();
        EXPECT_TRUE(book.empty());
    }
}

// Rests and cancels `ops` random ids drawn by `pick` in a fresh book, then
// cancels every id still held: each cancel must find exactly the newest
// resting order of its id, or none (an id rested again names its newest
// order only; the older ones stay in the book unnamed).
template <typename Pick>
void churn_fresh_book(std::mt19937_64& rng, int ops, Pick pick, int round) {
    OrderBook book(1);
    std::map<std::uint64_t, std::uint32_t> newest;  // id -> quantity of its newest resting order
    for (int op = 0; op < ops; ++op) {
        const std::uint64_t id = pick();
        if (rng() % 3 != 0) {
            const auto quantity = static_cast<std::uint32_t>(1 + rng() % 50);
            rest(book, rng() % 2 ? Side::Buy : Side::Sell, static_cast<std::int64_t>(rng() % 8), id, quantity);
            newest[id] = quantity;
            continue;
        }
        const auto events = cancel(book, id);
        const auto it = newest.find(id);
        ASSERT_EQ(events.at(0).kind, it == newest.end() ? MatchEventKind::CancelFail : MatchEventKind::CancelSuccess)
            << "round " << round << " id " << id;
        if (it == newest.end()) continue;
        ASSERT_EQ(events.at(0).resting_order_id, id);
        ASSERT_EQ(events.at(0).quantity, it->second) << "round " << round << " id " << id;
        newest.erase(it);
    }
    for (const auto& [id, quantity] : newest) {
        const auto events = cancel(book, id);
        ASSERT_EQ(events.at(0).kind, MatchEventKind::CancelSuccess) << "round " << round << " id " << id;
        ASSERT_EQ(events.at(0).quantity, quantity) << "round " << round << " id " << id;
    }
}

// Small books, each laid out by its own hash seed, whose index lives in its
// first few parts at their fullest: inserts and cancels of a few dozen ids
// (runs of neighbours, repeats, ids far apart) must find exactly the newest
// order of each id however the entries overflowed into, and wrapped around,
// the buckets of a part.
TEST(OrderBookIndex, small_books_churning_a_few_ids_cancel_exactly_what_they_hold) {
    std::mt19937_64 rng(7);
    const std::uint64_t id_spaces[][2] = {{1, 12}, {1, 40}, {1ull << 60, (1ull << 60) + 30}};
    for (int round = 0; round < 600; ++round) {
        const std::uint64_t first_id = id_spaces[round % 3][0], last_id = id_spaces[round % 3][1];
        churn_fresh_book(rng, 300, [&] { return first_id + rng() % (last_id - first_id + 1); }, round);
    }
}

// Ids with bits at 48 and above (senders that pack their own number there)
// share a page of buckets eight neighbouring senders at a time, and such an
// id can share its whole tag with a plain small id (2^63 | x and 8x, for
// one): the index must still tell them all apart, whatever is cancelled in
// between.
TEST(OrderBookIndex, packed_sender_ids_and_ids_sharing_a_tag_cancel_exactly_what_they_hold) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t x : {5u, 6u}) {
        for (std::uint64_t member = 0; member < 8; ++member) {
            ids.push_back(8 * x + member);
            ids.push_back(1ull << 63 | member << 48 | x);
        }
    }
    for (std::uint64_t sender = 4; sender < 12; ++sender) {
        for (std::uint64_t sequence = 0; sequence < 2; ++sequence) {
            ids.push_back(sender << 48 | 77ull << 24 | 3ull << 8 | sequence);
        }
    }
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        churn_fresh_book(rng, 400, [&] { return ids[rng() % ids.size()]; }, round);
    }
}

// A copy is a book of its own: large enough to span several pool segments
// and index parts, and pool chunks beyond the first heap segments, it answers
// every cancel as the original would, and what happens to one never shows in
// the other.
TEST(OrderBookCopy, a_copied_book_cancels_like_the_original_and_stays_independent) {
    OrderBook original(1);
    constexpr std::uint64_t orders = 150'000;
    for (std::uint64_t id = 1; id <= orders; ++id) {
        rest(original, id % 2 ? Side::Buy : Side::Sell, id % 2 ? 100 - static_cast<std::int64_t>(id % 50)
                                                               : 200 + static_cast<std::int64_t>(id % 50),
             id, static_cast<std::uint32_t>(id % 7 + 1));
    }
    OrderBook copy = original;
    ASSERT_EQ(cancel(original, 1).at(0).kind, MatchEventKind::CancelSuccess);
    EXPECT_EQ(copy.order_count(), orders) << "a cancel in the original reached the copy";

    OrderBook assigned(1);
    rest(assigned, Side::Buy, 5, 999'999, 1);
    assigned = copy;
    for (OrderBook* book : {&copy, &assigned}) {
        for (std::uint64_t id = 1; id <= orders; ++id) {
            const auto events = cancel(*book, id);
            ASSERT_EQ(events.at(0).kind, MatchEventKind::CancelSuccess) << "id " << id;
            ASSERT_EQ(events.at(0).quantity, id % 7 + 1) << "id " << id;
        }
        EXPECT_EQ(book->order_count(), 0u);
        EXPECT_EQ(cancel(*book, 999'999).at(0).kind, MatchEventKind::CancelFail);
    }
    EXPECT_EQ(original.order_count(), orders - 1);
}

// --- look-ahead -------------------------------------------------------------

// Hints for orders that come, that are withdrawn, or that the orders before
// them make stale (the cancel target filled first, the front order gone,
// the book cleared) change no event and no level.
TEST(OrderBookLookAhead, hints_at_every_step_change_no_result) {
    auto limit = [](std::uint64_t id, Side side, std::int64_t price, std::uint32_t quantity) {
        return IncomingOrder{.kind = order_kind::Limit{price}, .order_id = id, .quantity = quantity, .side = side};
    };
    auto market = [](std::uint64_t id, Side side, std::uint32_t quantity) {
        return IncomingOrder{.kind = order_kind::Market{}, .order_id = id, .quantity = quantity, .side = side};
    };
    auto cancel_of = [](std::uint64_t target) {
        return IncomingOrder{.kind = order_kind::Cancel{target}, .order_id = target};
    };
    const std::vector<IncomingOrder> flow = {
        market(1, Side::Buy, 5),  // nothing to meet
        limit(2, Side::Sell, 105, 4), limit(3, Side::Sell, 105, 4), limit(4, Side::Sell, 107, 4),
        limit(5, Side::Buy, 99, 3), limit(5, Side::Buy, 98, 2),  // 5 again: the newer one is indexed
        cancel_of(3),                                            // from the middle of its level
        limit(6, Side::Buy, 106, 6),                             // through 105 into 107
        cancel_of(2),                                            // already filled
        cancel_of(5), cancel_of(5),                              // the newer, then the older stays
        limit(7, Side::Sell, 4'000'000'000'000, 1),              // outside the window
        market(8, Side::Sell, 10), cancel_of(404), limit(9, Side::Buy, 100, 1)};
    // Each order is also hinted for an order that never comes.
    const IncomingOrder withdrawn = limit(99, Side::Buy, 200, 50);

    OrderBook plain(100);
    OrderBook hinted(100);
    MatchingState plain_state;
    MatchingState hinted_state;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < flow.size(); ++k) {
            auto show = [&](std::size_t ahead, auto step) {
                const IncomingOrder& order = k + ahead < flow.size() ? flow[k + ahead] : withdrawn;
                (hinted.*step)(OrderBook::preview(order));
            };
            show(OrderBook::lookahead_far, &OrderBook::prefetch_far);
            show(OrderBook::lookahead_near, &OrderBook::prefetch_near);
            show(OrderBook::lookahead_close, &OrderBook::prefetch_close);
            show(0, &OrderBook::prefetch_close);
            for (auto step : {&OrderBook::prefetch_far, &OrderBook::prefetch_near, &OrderBook::prefetch_close}) {
                (hinted.*step)(OrderBook::preview(withdrawn));
            }
            std::vector<MatchEvent> want;
            std::vector<MatchEvent> got;
            plain.apply_order(plain_state, flow[k], want);
            hinted.apply_order(hinted_state, flow[k], got);
            ASSERT_EQ(got, want) << "round " << round << ", order " << k;
        }
        EXPECT_EQ(dump_side(hinted, Side::Buy), dump_side(plain, Side::Buy));
        EXPECT_EQ(dump_side(hinted, Side::Sell), dump_side(plain, Side::Sell));
        EXPECT_EQ(hinted.order_count(), plain.order_count());
        // The second round runs over a cleared book, whose old nodes and
        // index parts are still there to be hinted at.
        plain.clear();
        hinted.clear();
    }
}

}  // namespace
}  // namespace qorv::engine
