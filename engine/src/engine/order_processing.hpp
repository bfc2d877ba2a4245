#pragma once
// Continuous processing of one order: its intent, matching against the book,
// and the trade records, counters and pending content every match event
// leaves behind.
#include <cstdint>
#include <vector>

#include "engine/matching.hpp"
#include "messages/feedback_message.hpp"
#include "messages/order_message.hpp"

namespace qorv::engine {

struct Engine;

// Processes an order already stamped with the engine time and its sequence.
// The returned events live in the engine's reused buffer and stay valid until
// the next call; callers are free to ignore them.
const std::vector<MatchEvent>& process_order_continuous(Engine& engine, const IncomingOrder& order);

// Applies one match event: counters, last trade, price update and the trade
// record row with its destinations. `sequence` ... `side` are those of the
// processed (incoming) order.
void record_trade(Engine& engine, const MatchEvent& event, bool incoming_is_market, std::uint64_t sequence,
                  std::uint32_t trader_id, std::uint16_t stock_id, std::uint64_t timestamp, Side side);

// The IncomingOrder that continuous processing receives for a SubmitOrder:
// a cancel for order_type_code 1, else a market or a limit order (price in
// ticks with the book's scale). Inline: the run loop builds one per order.
inline IncomingOrder incoming_from_submit(const SubmitOrder& order, std::uint32_t price_scale,
                                          std::uint64_t timestamp, std::uint64_t sequence) noexcept {
    IncomingOrder incoming;
    if (order.order_type_code == order_type_cancel) {
        incoming.kind = order_kind::Cancel{order.order_id};
    } else if (order.market_limit == MarketLimit::Market) {
        incoming.kind = order_kind::Market{};
    } else {
        incoming.kind = order_kind::Limit{price_to_ticks(order.price, price_scale)};
    }
    incoming.order_id = order.order_id;
    incoming.timestamp = timestamp;
    incoming.sequence = sequence;
    incoming.trader_id = order.trader_id;
    incoming.quantity = order.quantity;
    incoming.stock_id = order.stock_id;
    incoming.side = order.side;
    return incoming;
}

// The book changes an order's events describe (fills remove or shrink the
// resting order, a rested rest adds, a cancel removes), appended to `out`.
void append_lob_changes(const IncomingOrder& order, const std::vector<MatchEvent>& events,
                        std::uint32_t price_scale, std::vector<LobChange>& out);

}  // namespace qorv::engine
