#pragma once
// Continuous matching: one incoming order applied to the OrderBook under
// price-time priority, reported as a list of MatchEvents. The entry points
// are the OrderBook members apply_order and match_order (declared in
// order_book.hpp, defined in matching.cpp).
#include <cstdint>
#include <optional>
#include <variant>

#include "config/config.hpp"
#include "engine/order_book.hpp"
#include "messages/order_message.hpp"

namespace qorv::engine {

namespace order_kind {
struct Limit {
    std::int64_t price = 0;  // limit price in ticks
    bool operator==(const Limit&) const = default;
};
struct Market {
    bool operator==(const Market&) const = default;
};
struct Cancel {
    std::uint64_t order_id = 0;  // id of the resting order to remove
    bool operator==(const Cancel&) const = default;
};
}  // namespace order_kind

// Tags 0 Limit, 1 Market, 2 Cancel (the variant index).
using OrderKind = std::variant<order_kind::Limit, order_kind::Market, order_kind::Cancel>;

// An order as matching and the call-auction pool hold it.
struct IncomingOrder {
    OrderKind kind = order_kind::Market{};
    std::uint64_t order_id = 0;
    std::uint64_t timestamp = 0;  // engine time (µs) when the order was taken
    std::uint64_t sequence = 0;   // the book's sequence after counting this order
    std::uint32_t trader_id = 0;
    std::uint32_t quantity = 0;
    std::uint16_t stock_id = 0;
    Side side = Side::Buy;

    bool operator==(const IncomingOrder&) const = default;
};

// The trade id counter and the price mode travel together: setting a new
// price mode sets the counter back to 0, and the next fill gets id 1.
struct MatchingState {
    std::uint64_t trade_id_counter = 0;  // id of the last continuous fill
    PriceMode price_mode = PriceMode::Passive;
};

enum class MatchEventKind : std::uint8_t {
    Accepted = 0,
    FullFill = 1,
    PartialFill = 2,
    Rested = 3,
    CancelSuccess = 4,
    CancelFail = 5,
    MarketFail = 6,
};

// One result item, a flat record with a kind. Fields not listed for a kind
// stay 0 / Buy / false.
//
//   Accepted       order_id
//   FullFill       fill fields
//   PartialFill    fill fields, remaining
//   Rested         quantity (rested), order_id
//   CancelSuccess  side (of the removed order), quantity (removed),
//                  order_id (of the cancel message), resting_order_id (removed)
//   CancelFail     order_id (of the cancel message)
//   MarketFail     side (incoming), quantity (unfilled), order_id
//
// Fill fields: order_id (incoming), trade_id, price (ticks), resting_order_id,
// buyer_order_id, seller_order_id, timestamp (incoming), quantity (filled),
// buyer_trader_id, seller_trader_id, stock_id (incoming), side (incoming =
// aggressor), resting_filled (the resting order left the book).
struct MatchEvent {
    MatchEventKind kind = MatchEventKind::Accepted;
    std::uint64_t order_id = 0;
    std::uint64_t trade_id = 0;
    std::int64_t price = 0;
    std::uint64_t resting_order_id = 0;
    std::uint64_t buyer_order_id = 0;
    std::uint64_t seller_order_id = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t quantity = 0;
    std::uint32_t buyer_trader_id = 0;
    std::uint32_t seller_trader_id = 0;
    std::uint32_t remaining = 0;
    std::uint16_t stock_id = 0;
    Side side = Side::Buy;
    bool resting_filled = false;

    bool is_fill() const noexcept {
        return kind == MatchEventKind::FullFill || kind == MatchEventKind::PartialFill;
    }
    bool operator==(const MatchEvent&) const = default;
};

// The trade price of a crossing fill against resting price `resting` for a
// limit (present) or market (absent) order. Midpoint truncates toward zero
// and never overflows.
std::int64_t trade_price(PriceMode mode, std::optional<std::int64_t> limit, std::int64_t resting) noexcept;

}  // namespace qorv::engine
