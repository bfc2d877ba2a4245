/*
 * Holds the in-process way of handing feedback to the trader against the networked one. The same
 * FeedbackParts go two ways: read_feedback_parts fills a FeedbackFrame directly, while
 * write_feedback and decode_feedback take them through bytes. The two frames must then agree
 * member for member. One test walks through chosen edge values, the other draws random messages;
 * both end in expect_same_as_over_the_wire, which names the first member that differs. The parts
 * only point at books, snapshots and rows, so these must stay alive and in place until the
 * comparison is done.
 */
#include "sim/feedback_handover.hpp"

#include "engine/book_depth.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qorv::sim {
namespace {

using engine::FeedbackParts;
using engine::Rejection;
using engine::RingView;
using engine::TradeRecordRow;
using trader::FeedbackFrame;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// Kept unsigned so that i64_max + 1 is well defined: it is 2^63, the first value that a signed
// 64-bit field cannot hold.
constexpr std::uint64_t i64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// What the trader's decoder reads from the bytes the engine writes.
FeedbackFrame over_the_wire(const FeedbackParts& parts) {
    std::vector<std::uint8_t> bytes;
    // The call runs before the resize and returns the length of the message, so the vector ends up
    // holding just the bytes to decode.
    bytes.resize(engine::write_feedback(parts, bytes, 0));
    FeedbackFrame frame;
    if (auto decoded = trader::decode_feedback(bytes, frame); !decoded) {
        // Records the failure without leaving the function, since a fatal assertion cannot be used
        // where a value is returned; the comparison then goes on with the frame as it stands.
        ADD_FAILURE() << "the trader refused the engine's bytes: " << decoded.error().text();
    }
    return frame;
}

// Plain == would call two equal NaNs different and -0.0 the same as 0.0, so the 64 bits are
// compared instead.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_prices(const std::vector<double>& a, const std::vector<double>& b) {
    // The loop indexes b by the length of a, so unequal lengths must end here.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_bits(a[i], b[i])) return false;
    }
    return true;
}

// Equal member for member, prices bit for bit (a NaN equals itself, a -0.0
// is not a 0.0); empty when they are.
std::string difference(const FeedbackFrame& direct, const FeedbackFrame& wire) {
    // Members are checked in a fixed order and the first difference is returned, so later ones may
    // exist as well.
    if (direct.is_map != wire.is_map || direct.has_book != wire.has_book) return "is_map or has_book";
    if (!same_prices(direct.bid_prices, wire.bid_prices) || direct.bid_qtys != wire.bid_qtys) return "bids";
    if (!same_prices(direct.ask_prices, wire.ask_prices) || direct.ask_qtys != wire.ask_qtys) return "asks";
    // Besides giving a clearer message, this keeps wire.trades[i] in range in the loop below.
    if (direct.trades.size() != wire.trades.size()) {
        return std::to_string(direct.trades.size()) + " trades against " + std::to_string(wire.trades.size());
    }
    for (std::size_t i = 0; i < direct.trades.size(); ++i) {
        // Copies, because the prices are overwritten before the structs are compared.
        trader::FeedbackTrade a = direct.trades[i];
        trader::FeedbackTrade b = wire.trades[i];
        if (!same_bits(a.price, b.price)) return "price of trade " + std::to_string(i);
        // The prices have already been matched by their bits. Setting both to 0.0 lets == decide
        // on the remaining members, where a NaN price would otherwise make equal trades look
        // different.
        a.price = b.price = 0.0;
        if (!(a == b)) return "trade " + std::to_string(i);
    }
    return direct.rejections == wire.rejections ? "" : "rejections";
}

void expect_same_as_over_the_wire(const FeedbackParts& parts, const std::string& what) {
    FeedbackFrame direct;
    direct.trades.resize(3);  // what a reused frame held before must not show
    // The direct frame starts with three leftover trades while the wire's starts fresh, so the
    // reading has to replace old content and not add to it.
    read_feedback_parts(parts, direct);
    const std::string differs = difference(direct, over_the_wire(parts));
    EXPECT_TRUE(differs.empty()) << what << ": " << differs;
}

// Every number that varies follows from n, so rows cannot be confused: n = 2 gives sequence 2,
// trade id 3, price 5002.25 and the order ids 102 and 202.
TradeRecordRow trade(std::uint64_t n) {
    return TradeRecordRow{.sequence = n,
                          .trade_id = n + 1,
                          .stock_id = 3,
                          .price = 5000.25 + static_cast<double>(n),
                          .quantity = 10,
                          .buyer_id = 7,
                          .seller_id = 8,
                          .buyer_order_id = 100 + n,
                          .seller_order_id = 200 + n,
                          .aggressor_side = 1,
                          .result_code = 0,
                          .timestamp = 4321};
}

// Rests two buys and one sell on each level, so a bid level holds twice the quantity of an ask
// level. Bids go down from 500'000 in steps of 5 and asks go up from 500'100 in steps of 3, so the
// sides never cross.
engine::OrderBook book_with_levels(int levels, std::uint32_t quantity) {
    engine::OrderBook book(100, 3);
    std::uint64_t id = 0;
    for (int i = 0; i < levels; ++i) {
        // Each level uses up three order ids: 3, 4 and 5 on the first, 6, 7 and 8 on the second.
        // No id is used twice.
        id += 3;
        book.rest_order(engine::Side::Buy, 500'000 - i * 5, id, 1, id, 7, quantity);
        book.rest_order(engine::Side::Buy, 500'000 - i * 5, id + 1, 1, id + 1, 7, quantity);
        book.rest_order(engine::Side::Sell, 500'100 + i * 3, id + 2, 1, id + 2, 8, quantity);
    }
    return book;
}

TEST(FeedbackHandover, every_member_and_every_edge_value_equals_what_the_trader_reads_from_the_bytes) {
    FeedbackParts empty;
    expect_same_as_over_the_wire(empty, "nothing but the ids");

    // The members the trader does not read change nothing.
    FeedbackParts unread;
    unread.best_bid = 4999.5;
    unread.best_ask = nan;
    engine::FeedbackStats stats{.total_volume = u64_max};
    unread.stats = &stats;
    std::vector<engine::LobChange> changes = {engine::change::Add{.price = 1.5, .quantity = 3, .order_id = 9}};
    unread.changes = &changes;
    engine::Indicative indicative{.indicative_price = 12.5};
    unread.indicative = &indicative;
    expect_same_as_over_the_wire(unread, "members the trader skips");

    // The book: fewer, as many and more levels than asked, past the 16 the
    // encoder gathers in one walk, quantities past 32 bits (two orders of
    // the largest size on a level, which the flat levels hold clamped);
    // read by walking the book, and from its flat levels where the
    // recording keeps them current.
    for (const int levels : {0, 3, 20}) {
        // With two orders on a bid level the totals are 10, then 2 * 2147483648 = 4294967296,
        // which is one more than 32 bits hold, then 8589934590.
        for (const std::uint32_t quantity : {5U, u32_max / 2 + 1, u32_max}) {
            engine::OrderBook book = book_with_levels(levels, quantity);
            engine::BookDepth flat;
            // The flat levels have to catch up with the book before they are asked for, and the
            // book is not changed afterwards.
            flat.catch_up(book);
            // A null here would leave book_levels unset, and the cases marked flat would walk the
            // book a second time without testing anything new.
            ASSERT_NE(flat.current_for(book), nullptr);
            for (const bool from_flat : {false, true}) {
                for (const std::uint64_t depth : {0ULL, 1ULL, 5ULL, 17ULL, 1000ULL}) {
                    FeedbackParts parts;
                    parts.book = &book;
                    parts.book_depth = depth;
                    if (from_flat) parts.book_levels = flat.current_for(book);
                    // The label carries all four choices, since 90 combinations pass through this
                    // one line.
                    expect_same_as_over_the_wire(parts, "book of " + std::to_string(levels) + " levels, quantity " +
                                                            std::to_string(quantity) + ", depth " +
                                                            std::to_string(depth) + (from_flat ? ", flat" : ""));
                }
            }
        }
    }

    // A snapshot record wins over the book; its quantities may be any
    // 64-bit value, its prices any double.
    const engine::OrderBook book = book_with_levels(2, 5);
    // The sides differ in length, three bids against two asks, so a reader that used one count for
    // both would be caught.
    engine::LobSnapshot snapshot{.bid_prices = {nan, -0.0, inf},
                                 .bid_qtys = {u64_max, i64_max, i64_max + 1},
                                 .ask_prices = {-inf, 1e300},
                                 .ask_qtys = {std::uint64_t{u32_max} + 7, 0}};
    FeedbackParts with_snapshot;
    with_snapshot.snapshot = &snapshot;
    // The book is set as well, with levels unlike the snapshot's, so that a way which preferred
    // the book would give another frame.
    with_snapshot.book = &book;
    with_snapshot.book_depth = 5;
    expect_same_as_over_the_wire(with_snapshot, "snapshot record");

    // Trades: a ring in two parts, the fields at their edges; one that no
    // signed 64-bit field holds is left out by both.
    std::vector<TradeRecordRow> trades;
    for (std::uint64_t n = 0; n < 6; ++n) trades.push_back(trade(n));
    trades[1].price = nan;
    trades[2].price = -0.0;
    trades[2].quantity = u32_max;
    trades[2].buyer_id = u32_max;
    trades[2].result_code = -128;
    // The largest value that still fits a signed field; this row is left out for its timestamp,
    // which is one larger.
    trades[3].sequence = i64_max;
    trades[3].timestamp = i64_max + 1;  // left out
    trades[4].seller_order_id = u64_max;  // left out
    trades[5].stock_id = 65535;
    trades[5].aggressor_side = 255;
    // Taken once all six rows are in place: a later push_back could move the vector's storage and
    // leave the span pointing at freed memory.
    const std::span<const TradeRecordRow> all(trades);
    FeedbackParts with_trades;
    // Rows 2 to 5 form the first part and rows 0 and 1 the second, as in a ring that has wrapped.
    // The two unfit rows, 3 and 4, both lie in the first part, so four trades remain.
    with_trades.trades = RingView<TradeRecordRow>{all.subspan(2), all.first(2)};
    expect_same_as_over_the_wire(with_trades, "trades");

    // One refusal with every field at its largest, one with zeros and one with ordinary values,
    // again split over two parts below.
    std::vector<Rejection> rejections = {
        Rejection{.order_id = u64_max, .trader_id = u32_max, .reason = 255, .original_timestamp = u64_max,
                  .rejected_at = u64_max},
        Rejection{.order_id = 0, .trader_id = 0, .reason = 1, .original_timestamp = 0, .rejected_at = 0},
        Rejection{.order_id = 17, .trader_id = 3, .reason = 2, .original_timestamp = 5, .rejected_at = 6},
    };
    const std::span<const Rejection> refused(rejections);
    FeedbackParts with_rejections;
    with_rejections.rejections = RingView<Rejection>{refused.subspan(1), refused.first(1)};
    expect_same_as_over_the_wire(with_rejections, "rejections");
}

TEST(FeedbackHandover, random_messages_equal_what_the_trader_reads_from_the_bytes) {
    // The fixed seed makes one build draw the same messages on every run, so a failing round can
    // be found again by its number.
    std::mt19937_64 rng(20261217);
    // Gives 0 to below - 1. The argument must not be 0, which would divide by zero; draws that
    // depend on a size therefore pass size + 1.
    auto pick = [&](std::uint64_t below) { return rng() % below; };
    // Uniform draws would hardly ever land near a limit, so three of the four cases aim at ranges:
    // below 1000, within 2 of the signed limit on either side, and the top three unsigned values.
    // The last takes any 64 bits.
    auto any_u64 = [&] {
        switch (pick(4)) {
            case 0: return pick(1000);
            case 1: return i64_max - pick(3) + pick(3);
            case 2: return u64_max - pick(3);
            default: return rng();
        }
    };
    // One draw in five is an arbitrary bit pattern, which can be a NaN or an infinity, and one in
    // five is -0.0. The rest are amounts from 0.00 to 9999.99.
    auto any_price = [&] {
        switch (pick(5)) {
            case 0: return std::bit_cast<double>(rng());
            case 1: return -0.0;
            default: return static_cast<double>(pick(1'000'000)) / 100.0;
        }
    };
    for (int round = 0; round < 500; ++round) {
        // Up to 24 levels, so some books go past the 16 that the encoder gathers in one walk.
        engine::OrderBook book =
            book_with_levels(static_cast<int>(pick(25)), pick(2) != 0 ? u32_max : static_cast<std::uint32_t>(pick(99)));
        engine::BookDepth flat;
        flat.catch_up(book);
        engine::LobSnapshot snapshot;
        for (std::uint64_t i = pick(8); i > 0; --i) {
            snapshot.bid_prices.push_back(any_price());
            snapshot.bid_qtys.push_back(any_u64());
            snapshot.ask_prices.push_back(any_price());
            snapshot.ask_qtys.push_back(any_u64());
        }
        std::vector<TradeRecordRow> trades(pick(6));
        for (TradeRecordRow& t : trades) {
            // The casts keep the low bits of a draw, so the narrow fields take values from their
            // whole range, negative result codes included.
            t = TradeRecordRow{.sequence = any_u64(),
                               .trade_id = any_u64(),
                               .stock_id = static_cast<std::uint16_t>(rng()),
                               .price = any_price(),
                               .quantity = static_cast<std::uint32_t>(rng()),
                               .buyer_id = static_cast<std::uint32_t>(rng()),
                               .seller_id = static_cast<std::uint32_t>(rng()),
                               .buyer_order_id = any_u64(),
                               .seller_order_id = any_u64(),
                               .aggressor_side = static_cast<std::uint8_t>(rng()),
                               .result_code = static_cast<std::int8_t>(rng()),
                               .timestamp = any_u64()};
        }
        std::vector<Rejection> rejections(pick(4));
        for (Rejection& r : rejections) {
            r = Rejection{.order_id = any_u64(),
                          .trader_id = static_cast<std::uint32_t>(rng()),
                          .reason = static_cast<std::uint8_t>(rng()),
                          .original_timestamp = any_u64(),
                          .rejected_at = any_u64()};
        }
        FeedbackParts parts;
        parts.timestamp = any_u64();
        parts.sequence = any_u64();
        // Drawn apart from the book, so rounds occur with both, with either one and with neither.
        if (pick(3) == 0) parts.snapshot = &snapshot;
        if (pick(2) == 0) parts.book = &book;
        // Flat levels are given only along with the book they were taken from.
        if (parts.book != nullptr && pick(2) == 0) parts.book_levels = flat.current_for(book);
        // From 0 to 29 levels asked of a book with 0 to 24, so the depth falls short of the book
        // in some rounds and exceeds it in others.
        parts.book_depth = pick(30);
        const std::span<const TradeRecordRow> all_trades(trades);
        // The cut runs from 0 to the full size, so either part can be empty. With 5 trades and a
        // cut of 2, rows 2 to 4 come first and then rows 0 and 1.
        const std::size_t trades_cut = pick(trades.size() + 1);
        if (pick(4) != 0) parts.trades = RingView<TradeRecordRow>{all_trades.subspan(trades_cut), all_trades.first(trades_cut)};
        const std::span<const Rejection> all_rejections(rejections);
        const std::size_t rejections_cut = pick(rejections.size() + 1);
        if (pick(2) == 0) {
            parts.rejections =
                RingView<Rejection>{all_rejections.subspan(rejections_cut), all_rejections.first(rejections_cut)};
        }
        expect_same_as_over_the_wire(parts, "round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace qorv::sim
