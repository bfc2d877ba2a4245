#include "engine/matching.hpp"

#include <algorithm>

namespace qorv::engine {

namespace {

// Appends an event built in place. A temporary built aside and copied in
// was read back in wider pieces than its fields had been written, and that
// read waited on every field's store.
MatchEvent& push_event(std::vector<MatchEvent>& events, MatchEventKind kind, std::uint64_t order_id) {
    static constexpr MatchEvent blank{};
    MatchEvent& event = events.emplace_back(blank);
    event.kind = kind;
    event.order_id = order_id;
    return event;
}

}  // namespace

std::int64_t trade_price(PriceMode mode, std::optional<std::int64_t> limit, std::int64_t resting) noexcept {
    if (!limit) return resting;
    switch (mode) {
        case PriceMode::Passive:
            return resting;
        case PriceMode::Midpoint:
            // A 128-bit sum cannot overflow, and the halved value always fits
            // back into 64 bits; division truncates toward zero.
            return static_cast<std::int64_t>((static_cast<__int128>(*limit) + resting) / 2);
        case PriceMode::Aggressive:
            return *limit;
    }
    return resting;
}

void OrderBook::apply_order(MatchingState& state, const IncomingOrder& order, std::vector<MatchEvent>& events) {
    switch (order.kind.index()) {
        case 0:
            match_order(state, order, std::get<order_kind::Limit>(order.kind).price, events);
            return;
        case 1:
            match_order(state, order, std::nullopt, events);
            return;
        default:
            break;
    }
    const std::uint64_t target = std::get<order_kind::Cancel>(order.kind).order_id;
    // The index names the exact order most recently rested under this id, so
    // a cancel never removes an older order that merely shares the id.
    const std::uint32_t node = orders_.take(target, nodes_);
    if (node == no_node) {
        push_event(events, MatchEventKind::CancelFail, order.order_id);
        return;
    }
    const OrderNode& entry = nodes_[node];
    MatchEvent& event = push_event(events, MatchEventKind::CancelSuccess, order.order_id);
    event.resting_order_id = entry.order.order_id;
    event.quantity = entry.order.quantity;
    event.side = entry.side;
    remove_node(node, false);
}

void OrderBook::match_order(MatchingState& state, const IncomingOrder& order, std::optional<std::int64_t> limit,
                            std::vector<MatchEvent>& events) {
    push_event(events, MatchEventKind::Accepted, order.order_id);
    const bool buy = order.side == Side::Buy;
    BookSide& opposite = opposite_of(order.side);
    std::uint32_t remaining = order.quantity;

    while (remaining > 0 && opposite.has_best) {
        const std::int64_t level_price = opposite.best;
        if (limit && !reaches(order.side, *limit, level_price)) break;
        const std::int64_t price = trade_price(state.price_mode, limit, level_price);
        PriceLevel& level = levels_[opposite.best_level];

        // Drain this level front to back before looking up the next best.
        while (remaining > 0) {
            const std::uint32_t node = level.head;
            OrderNode& resting = nodes_[node];
            const std::uint32_t fill = std::min(resting.order.quantity, remaining);
            const bool used_up = fill == resting.order.quantity;
            resting.order.quantity -= fill;
            level.total_quantity -= std::min<std::uint64_t>(level.total_quantity, fill);
            remaining -= fill;

            MatchEvent& event = push_event(
                events, remaining == 0 ? MatchEventKind::FullFill : MatchEventKind::PartialFill, order.order_id);
            event.trade_id = ++state.trade_id_counter;
            event.price = price;
            event.resting_order_id = resting.order.order_id;
            event.buyer_order_id = buy ? order.order_id : resting.order.order_id;
            event.seller_order_id = buy ? resting.order.order_id : order.order_id;
            event.timestamp = order.timestamp;
            event.quantity = fill;
            event.buyer_trader_id = buy ? order.trader_id : resting.order.trader_id;
            event.seller_trader_id = buy ? resting.order.trader_id : order.trader_id;
            event.remaining = remaining;
            event.stock_id = order.stock_id;
            event.side = order.side;
            event.resting_filled = used_up;

            if (!used_up) {  // the incoming order is complete
                touches_.note(resting.side, level_price);
                break;
            }
            // Pop the front: remove_node also drops the level when it empties
            // and moves the side's best price on.
            const bool last_in_level = level.order_count == 1;
            remove_node(node, true);
            if (last_in_level) break;
        }
    }

    if (remaining == 0) return;
    if (limit) {
        rest_order(order.side, *limit, order.order_id, order.timestamp, order.sequence, order.trader_id, remaining);
        push_event(events, MatchEventKind::Rested, order.order_id).quantity = remaining;
    } else {
        MatchEvent& event = push_event(events, MatchEventKind::MarketFail, order.order_id);
        event.quantity = remaining;
        event.side = order.side;
    }
}

void OrderBook::move_orders_into(std::vector<IncomingOrder>& pool) {
    pool.reserve(pool.size() + live_orders_);
    auto take_side = [&](const BookSide& side, Side order_side) {
        walk_levels(side, [&](std::int64_t price, const PriceLevel& level) {
            for (const RestingOrder& resting : queue(level)) {
                pool.push_back(IncomingOrder{.kind = order_kind::Limit{price},
                                             .order_id = resting.order_id,
                                             .timestamp = resting.timestamp,
                                             .sequence = resting.sequence,
                                             .trader_id = resting.trader_id,
                                             .quantity = resting.quantity,
                                             .stock_id = stock_id,
                                             .side = order_side});
            }
            return true;
        });
    };
    take_side(side_of(Side::Buy), Side::Buy);
    take_side(side_of(Side::Sell), Side::Sell);
    clear();
}

}  // namespace qorv::engine
