#include "engine/book_depth.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/matching.hpp"

namespace qorv::engine {
namespace {

struct Row {
    std::vector<double> prices;
    std::vector<std::uint32_t> qtys;
    bool operator==(const Row&) const = default;
};

// The row as a walk of the whole book gives it: every level best first, the
// price divided by the scale, the total clamped to 32 bits.
Row walked(const OrderBook& book, Side side) {
    Row row;
    book.for_each_level(side, [&](std::int64_t price, const PriceLevel& level) {
        row.prices.push_back(static_cast<double>(price) / static_cast<double>(book.price_scale));
        row.qtys.push_back(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(level.total_quantity, std::numeric_limits<std::uint32_t>::max())));
    });
    return row;
}

Row kept(BookDepth& depth, OrderBook& book, Side side) {
    depth.catch_up(book);
    LevelLists<double> prices;
    LevelLists<std::uint32_t> qtys;
    depth.levels().append_row(static_cast<std::uint8_t>(side), prices, qtys);
    const std::span<const double> p = prices.row(0);
    const std::span<const std::uint32_t> q = qtys.row(0);
    return Row{{p.begin(), p.end()}, {q.begin(), q.end()}};
}

void expect_same_book(BookDepth& depth, OrderBook& book, const std::string& at) {
    for (const Side side : {Side::Buy, Side::Sell}) {
        ASSERT_EQ(kept(depth, book, side), walked(book, side)) << (side == Side::Buy ? "bids " : "asks ") << at;
    }
}

IncomingOrder limit(std::uint64_t id, Side side, std::int64_t price, std::uint32_t quantity) {
    return IncomingOrder{.kind = order_kind::Limit{price}, .order_id = id, .quantity = quantity, .side = side};
}

// A flow of limits near the mid (some far outside the book's window),
// cancels, market orders and limits through the opposite side that sweep
// several levels and leave partial fills, with the book's other changes in
// between: cleared, moved into an auction pool and back, copied, and stretches
// of many thousands of changes with nobody catching up. After every catch-up
// the kept rows must be the walked rows.
TEST(BookDepth, a_mixed_flow_keeps_the_rows_a_walk_of_the_book_gives) {
    std::mt19937_64 rng(61);
    auto roll = [&](std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
    };
    OrderBook book(100);
    MatchingState state;
    BookDepth depth;
    std::vector<std::uint64_t> ids;
    std::vector<MatchEvent> events;
    std::vector<IncomingOrder> pool;
    std::uint64_t next_id = 1;
    std::int64_t unseen = 0;  // orders until the next catch-up
    constexpr std::int64_t mid = 500'000;

    for (std::size_t k = 0; k < 200'000; ++k) {
        const Side side = roll(0, 1) == 0 ? Side::Buy : Side::Sell;
        const bool buy = side == Side::Buy;
        const std::int64_t kind = roll(0, 999);
        IncomingOrder in;
        if (kind < 600 || ids.empty()) {
            const std::int64_t away = kind < 5 ? roll(100'000, 10'000'000) : roll(-2, 40);
            in = limit(next_id++, side, buy ? mid - away : mid + away, static_cast<std::uint32_t>(roll(1, 100)));
            if (kind == 7) in.quantity = std::numeric_limits<std::uint32_t>::max();  // totals past 32 bits
        } else if (kind < 850) {
            const std::size_t at = static_cast<std::size_t>(roll(0, static_cast<std::int64_t>(ids.size()) - 1));
            in = IncomingOrder{.kind = order_kind::Cancel{ids[at]}, .order_id = ids[at], .side = side};
            ids[at] = ids.back();
            ids.pop_back();
        } else if (kind < 900) {
            in = IncomingOrder{.kind = order_kind::Market{}, .order_id = next_id++,
                               .quantity = static_cast<std::uint32_t>(roll(1, 400)), .side = side};
        } else {
            in = limit(next_id++, side, buy ? mid + roll(0, 20) : mid - roll(0, 20),
                       static_cast<std::uint32_t>(roll(1, 400)));
        }
        events.clear();
        book.apply_order(state, in, events);
        for (const MatchEvent& e : events) {
            if (e.kind == MatchEventKind::Rested) ids.push_back(e.order_id);
        }

        const std::int64_t change = roll(0, 9'999);
        if (change == 0) {
            book.clear();
            ids.clear();
        } else if (change == 1) {
            pool.clear();
            book.move_orders_into(pool);
            for (const IncomingOrder& o : pool) book.apply_order(state, o, events);
        } else if (change == 2) {
            const OrderBook copy = book;
            book = copy;
        }
        if (unseen-- > 0) continue;
        expect_same_book(depth, book, "after order " + std::to_string(k));
        if (HasFatalFailure()) return;
        unseen = roll(0, 999) == 0 ? roll(5'000, 20'000) : roll(0, 3);
    }
}

TEST(BookDepth, a_new_reader_of_a_kept_book_and_a_reader_of_another_book_walk_it_whole) {
    OrderBook first(100);
    OrderBook second(100);
    MatchingState state;
    std::vector<MatchEvent> events;
    first.apply_order(state, limit(1, Side::Buy, 990, 5), events);
    second.apply_order(state, limit(2, Side::Sell, 1010, 7), events);

    BookDepth depth;
    expect_same_book(depth, first, "first book");
    first.apply_order(state, limit(3, Side::Buy, 995, 1), events);
    // Kept changes of the first book must not be read into a fresh reader
    // nor into one that last caught up with the second book.
    BookDepth fresh;
    expect_same_book(fresh, first, "fresh reader");
    expect_same_book(depth, second, "second book");
    second.apply_order(state, limit(4, Side::Sell, 1005, 2), events);
    expect_same_book(depth, first, "first book again");
}

// The levels are offered as the book's only while nothing changed since the
// catch-up, and only for the book caught up with.
TEST(BookDepth, levels_are_current_only_for_the_book_caught_up_with_and_until_it_changes) {
    OrderBook book(100);
    OrderBook other(100);
    MatchingState state;
    std::vector<MatchEvent> events;
    BookDepth depth;
    EXPECT_EQ(depth.current_for(book), nullptr) << "never caught up";
    book.apply_order(state, limit(1, Side::Buy, 990, 5), events);
    depth.catch_up(book);
    ASSERT_EQ(depth.current_for(book), &depth.levels());
    EXPECT_EQ(depth.current_for(other), nullptr) << "another book";

    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a rested order", [&] { book.apply_order(state, limit(2, Side::Sell, 1010, 3), events); }},
        {"a partial fill", [&] { book.apply_order(state, limit(3, Side::Buy, 1010, 1), events); }},
        {"a cancel", [&] { book.apply_order(state, IncomingOrder{.kind = order_kind::Cancel{1}, .order_id = 4}, events); }},
        {"a clear", [&] { book.clear(); }},
        {"a copy", [&] { book = other; }},
        {"a move", [&] { book = OrderBook(other); }},
    };
    for (const auto& [what, change] : changes) {
        change();
        EXPECT_EQ(depth.current_for(book), nullptr) << "after " << what;
        depth.catch_up(book);
        EXPECT_EQ(depth.current_for(book), &depth.levels()) << "caught up after " << what;
        for (const Side side : {Side::Buy, Side::Sell}) {
            const auto index = static_cast<std::uint8_t>(side);
            const Row row = walked(book, side);
            const std::span<const double> prices = depth.levels().prices(index);
            const std::span<const std::uint32_t> qtys = depth.levels().quantities(index);
            EXPECT_EQ((Row{{prices.rbegin(), prices.rend()}, {qtys.rbegin(), qtys.rend()}}), row) << what;
        }
    }
}

}  // namespace
}  // namespace qorv::engine
