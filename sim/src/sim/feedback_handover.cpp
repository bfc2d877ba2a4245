/*
 * Turns the parts of an engine feedback message into the trader's frame, in memory. The book comes
 * from a snapshot if there is one, otherwise from the live book, preferably through its flat
 * levels and else by walking it. Trades and rejections are then appended in ring order. Unsigned
 * values pass through one range check on the way, which decides whether a trade is kept and what a
 * level's quantity becomes.
 */
#include "sim/feedback_handover.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace qorv::sim {

namespace {

constexpr std::uint64_t int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// An unsigned integer as the decoder takes a signed 64-bit field: a value
// past that range is no value, and its record is left out.
std::optional<std::int64_t> as_signed(std::uint64_t value) {
    // 9223372036854775807 still passes; 9223372036854775808 gives nullopt.
    if (value > int64_max) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// A level's quantity: truncated to 32 bits, 0 past the signed range.
std::int32_t quantity_element(std::uint64_t value) { return static_cast<std::int32_t>(as_signed(value).value_or(0)); }

void copy_side(const std::vector<double>& prices, const std::vector<std::uint64_t>& qtys,
               std::vector<double>& out_prices, std::vector<std::int32_t>& out_qtys) {
    out_prices.assign(prices.begin(), prices.end());
    out_qtys.clear();
    for (const std::uint64_t q : qtys) out_qtys.push_back(quantity_element(q));
}

// Appends without clearing, so both vectors must come in empty.
void read_book_side(const engine::OrderBook& book, engine::Side side, std::uint64_t depth,
                    std::vector<double>& prices, std::vector<std::int32_t>& qtys) {
    book.for_each_top_level(side, depth, [&](std::int64_t price, const engine::PriceLevel& level) {
        prices.push_back(engine::ticks_to_price(price, book.price_scale));
        qtys.push_back(quantity_element(level.total_quantity));
    });
}

// The same from the book's levels laid out flat (best last), which the
// recording keeps current: no walk of the book's level records. False, with
// nothing read, when a quantity among them was clamped to 32 bits there and
// its truncation is not known.
bool copy_top_levels(const engine::BookLevels& levels, engine::Side side, std::uint64_t depth,
                     std::vector<double>& prices, std::vector<std::int32_t>& qtys) {
    const auto index = static_cast<std::uint8_t>(side);
    const std::span<const double> held_prices = levels.prices(index);
    const std::span<const std::uint32_t> held_qtys = levels.quantities(index);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(depth, held_prices.size()));
    // The best level is last, so the wanted ones are the tail: with 5 levels and a depth of 3,
    // count is 3 and first is 2, and indexes 2 to 4 are used.
    const std::size_t first = held_prices.size() - count;
    for (std::size_t i = first; i < held_qtys.size(); ++i) {
        // The maximum may be a clamped quantity or an exact one, and the two look alike here, so
        // either sends the caller to the book. Checking the whole tail before anything is cleared
        // leaves the output untouched on false. Levels below the wanted depth do not matter.
        if (held_qtys[i] == std::numeric_limits<std::uint32_t>::max()) return false;
    }
    // Written element by element into the kept capacity, where a resize
    // would zero-fill first.
    prices.clear();
    qtys.clear();
    prices.reserve(count);
    qtys.reserve(count);
    // Counts back from the end to put the best level first: with 5 levels and a count of 3 it
    // reads indexes 4, 3, 2.
    for (std::size_t i = 1; i <= count; ++i) {
        prices.push_back(held_prices[held_prices.size() - i]);
        // Wraps as the walk of the book does: 3000000000 becomes -1294967296.
        qtys.push_back(quantity_element(held_qtys[held_qtys.size() - i]));
    }
    return true;
}

void read_top_levels(const engine::FeedbackParts& parts, engine::Side side, std::vector<double>& prices,
                     std::vector<std::int32_t>& qtys) {
    // Decided for each side on its own, so one side may come from the flat levels and the other
    // from the book. The book must be set even when the flat levels are.
    if (parts.book_levels != nullptr && copy_top_levels(*parts.book_levels, side, parts.book_depth, prices, qtys)) {
        return;
    }
    read_book_side(*parts.book, side, parts.book_depth, prices, qtys);
}

// One 64-bit field past the signed range drops the whole trade, while the 32-bit trader ids and
// the quantity are merely converted and never cause a drop.
std::optional<trader::FeedbackTrade> trade_of(const engine::TradeRecordRow& t) {
    const auto sequence = as_signed(t.sequence);
    const auto trade_id = as_signed(t.trade_id);
    const auto buyer_order_id = as_signed(t.buyer_order_id);
    const auto seller_order_id = as_signed(t.seller_order_id);
    const auto timestamp = as_signed(t.timestamp);
    if (!sequence || !trade_id || !buyer_order_id || !seller_order_id || !timestamp) return std::nullopt;
    return trader::FeedbackTrade{
        .result_code = t.result_code,
        .aggressor_side = t.aggressor_side,
        .buyer_id = static_cast<std::int32_t>(t.buyer_id),
        .seller_id = static_cast<std::int32_t>(t.seller_id),
        .buyer_order_id = *buyer_order_id,
        .seller_order_id = *seller_order_id,
        .price = t.price,
        .quantity = static_cast<std::int32_t>(t.quantity),
        .stock_id = t.stock_id,
        .timestamp = *timestamp,
        .sequence = *sequence,
        .trade_id = *trade_id,
    };
}

// Visits a ring's two stretches one after the other, first before second, so items keep the view's
// order across the wrap.
template <class T, class F>
void for_each_in(const engine::RingView<T>& ring, F&& f) {
    for (const T& item : ring.first) f(item);
    for (const T& item : ring.second) f(item);
}

}  // namespace

void read_feedback_parts(const engine::FeedbackParts& parts, trader::FeedbackFrame& out) {
    // The frame is reused and the code below mostly appends, so what an earlier message left must
    // go first.
    out.clear();
    out.is_map = true;
    // A snapshot takes precedence over the live book; with neither, has_book is not set here.
    if (parts.snapshot) {
        copy_side(parts.snapshot->bid_prices, parts.snapshot->bid_qtys, out.bid_prices, out.bid_qtys);
        copy_side(parts.snapshot->ask_prices, parts.snapshot->ask_qtys, out.ask_prices, out.ask_qtys);
        out.has_book = true;
    } else if (parts.book) {
        read_top_levels(parts, engine::Side::Buy, out.bid_prices, out.bid_qtys);
        read_top_levels(parts, engine::Side::Sell, out.ask_prices, out.ask_qtys);
        out.has_book = true;
    }
    if (parts.trades) {
        for_each_in(*parts.trades, [&](const engine::TradeRecordRow& row) {
            // A trade that cannot be represented is skipped alone; those after it are still read.
            if (auto trade = trade_of(row)) out.trades.push_back(*trade);
        });
    }
    if (parts.rejections) {
        for_each_in(*parts.rejections, [&](const engine::Rejection& r) {
            out.rejections.push_back(trader::FeedbackRejection{
                .order_id = r.order_id,
                .trader_id = r.trader_id,
                .reason = r.reason,
                .original_timestamp = r.original_timestamp,
                .rejected_at = r.rejected_at,
            });
        });
    }
}

}  // namespace qorv::sim
