#pragma once
// The engine's feedback frame as the trader reads it: the book snapshot's
// four arrays, the trade records and the refusals, nothing else.
//
// The frame's first MessagePack value must be a valid JSON value (text keys,
// UTF-8 texts, no bin or extension, at most kFeedbackDepthLimit levels
// deep); bytes after it are ignored. It is read once, checked as it is read,
// straight into reused vectors: no generic value tree per message, and no
// second walk over the bytes.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/decode_error.hpp"
#include "common/result.hpp"

namespace qorv::trader {

inline constexpr std::uint32_t kFeedbackDepthLimit = 1024;

struct FeedbackTrade {
    std::int32_t result_code = 0;
    std::uint8_t aggressor_side = 0;
    std::int32_t buyer_id = 0;
    std::int32_t seller_id = 0;
    std::int64_t buyer_order_id = 0;
    std::int64_t seller_order_id = 0;
    double price = 0.0;
    std::int32_t quantity = 0;
    std::uint16_t stock_id = 0;
    std::int64_t timestamp = 0;
    std::int64_t sequence = 0;
    std::int64_t trade_id = 0;
    bool operator==(const FeedbackTrade&) const = default;
};

// An order or a cancel the engine refused: `order_id` is the id the message
// carried (for a cancel, the order it named). Reasons: 1 waited across a
// change of the trading session, 2 the session takes no orders, 3 no
// cancels now.
struct FeedbackRejection {
    std::uint64_t order_id = 0;
    std::uint32_t trader_id = 0;
    std::uint8_t reason = 0;
    std::uint64_t original_timestamp = 0;
    std::uint64_t rejected_at = 0;
    bool operator==(const FeedbackRejection&) const = default;
};

struct FeedbackFrame {
    // False when the value is not a map (a text frame beginning with "s"
    // reads as the number 115): still a received frame, but it says nothing.
    bool is_map = false;
    // True when `lob_snapshot` is a map holding all four arrays.
    bool has_book = false;
    std::vector<double> bid_prices;
    std::vector<std::int32_t> bid_qtys;
    std::vector<double> ask_prices;
    std::vector<std::int32_t> ask_qtys;
    // The usable trade records in message order; elements that are not maps,
    // miss a key or hold an unusable value are left out.
    std::vector<FeedbackTrade> trades;
    // The usable refusals in message order; an element that is not a map,
    // misses a key or holds a value that is not an unsigned integer of its
    // field's width is left out.
    std::vector<FeedbackRejection> rejections;

    void clear() noexcept;
    // Member by member: a frame handed over in the trader's own process is
    // swapped with a reused one every order, and std::swap's three moves
    // of six vectors each were a measurable part of it.
    friend void swap(FeedbackFrame& a, FeedbackFrame& b) noexcept {
        std::swap(a.is_map, b.is_map);
        std::swap(a.has_book, b.has_book);
        a.bid_prices.swap(b.bid_prices);
        a.bid_qtys.swap(b.bid_qtys);
        a.ask_prices.swap(b.ask_prices);
        a.ask_qtys.swap(b.ask_qtys);
        a.trades.swap(b.trades);
        a.rejections.swap(b.rejections);
    }
};

// Fills `out` from one frame. Fails only when the first value is not a
// complete, valid JSON value.
Result<void, DecodeError> decode_feedback(std::span<const std::uint8_t> bytes, FeedbackFrame& out);

}  // namespace qorv::trader
