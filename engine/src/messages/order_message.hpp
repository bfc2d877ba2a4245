#pragma once
// The order message as the engine receives it, and the item of the engine's
// order channel. Kept free of MessagePack and JSON headers: the engine core
// includes it everywhere.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace qorv {
struct MsgpackPair;
}

namespace qorv::engine {

enum class Side : std::uint8_t { Buy = 0, Sell = 1 };
enum class MarketLimit : std::uint8_t { Limit = 0, Market = 1 };

std::string_view side_name(Side side);
std::string_view market_limit_name(MarketLimit market_limit);

// The order_type_code that asks to cancel the resting order `order_id`.
inline constexpr std::uint8_t order_type_cancel = 1;
// On the order socket, a message with this code is a batch end, not an order.
inline constexpr std::uint8_t order_type_batch_end = 100;

struct SubmitOrder {
    std::uint64_t order_id = 0;
    std::uint32_t trader_id = 0;
    std::uint16_t stock_id = 0;
    Side side = Side::Buy;
    MarketLimit market_limit = MarketLimit::Limit;
    std::uint8_t order_type_code = 0;
    double price = 0.0;
    std::uint32_t quantity = 0;
    std::uint64_t timestamp = 0;

    bool operator==(const SubmitOrder&) const = default;
};

struct BatchEnd {
    std::uint64_t timestamp = 0;

    bool operator==(const BatchEnd&) const = default;
};

using OrderInput = std::variant<SubmitOrder, BatchEnd>;

// Lenient reading of one order-socket message: unknown keys, repeated keys
// and unusable values fall back to defaults. Fails, with the decoder's error
// text that the intake logs, only when the bytes are not one well-formed
// MessagePack value that a generic JSON value can hold (text map keys, UTF-8
// texts, no bin or extension values, at most 1023 levels deep). Bytes after
// that value are ignored. Allocates nothing unless it fails.
Result<OrderInput> decode_order_input(std::span<const std::uint8_t> bytes);

// The same reading without the hot path's shortcut for the common message
// shape; decode_order_input must always agree with it (the tests pin that).
Result<OrderInput> decode_order_input_complete(std::span<const std::uint8_t> bytes);

// The stdio road reads its requests strictly: every field required and
// valid, sides and market types only by their variant names, integers range
// checked. The request's envelope ("type" and the rest) is read by the stdio
// transport, which hands over the rest in one of two forms:
//  - the map form: the request's entries other than "type", in input order,
//    each key and value the bytes of one complete MessagePack value;
//  - the array form: the bytes of the `count` elements that follow the tag.
// Both return the decoder's error text on refusal.
Result<SubmitOrder> decode_stdio_order_map(std::span<const MsgpackPair> entries);
Result<SubmitOrder> decode_stdio_order_array(std::span<const std::uint8_t> elements, std::uint32_t count);

// A stdio "batch_end" request: the sender and its time stamp.
struct StdioBatchEnd {
    std::uint32_t trader_id = 0;
    std::uint64_t timestamp = 0;

    bool operator==(const StdioBatchEnd&) const = default;
};

Result<StdioBatchEnd> decode_stdio_batch_end_map(std::span<const MsgpackPair> entries);
Result<StdioBatchEnd> decode_stdio_batch_end_array(std::span<const std::uint8_t> elements, std::uint32_t count);

}  // namespace qorv::engine
