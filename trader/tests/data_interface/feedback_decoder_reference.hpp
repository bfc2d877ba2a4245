#pragma once
// The trader's feedback decoder as it was before it read each frame once:
// the first value checked whole as a JSON value, then read a second time.
// Kept, unchanged but for its names, as the reference that the one-pass
// decoder must agree with on every frame (its verdict, its error and every
// value it reads), with the comparison of the two that the differential test
// and the fuzz target make; the decoder's benchmark times the two side by
// side.
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/msgpack_reader.hpp"
#include "data_interface/feedback_decoder.hpp"

namespace qorv::trader::reference {

namespace detail {

using Error = DecodeError;

// The value has been checked whole before any of these run, so a failing
// read cannot occur; they still pass errors on rather than trust that.
#define QORV_REFERENCE_TRY(expr)                         \
    do {                                                 \
        if (auto reference_try_ = (expr); !reference_try_) { \
            return unexpected(reference_try_.error());   \
        }                                                \
    } while (false)

inline Result<std::string_view, Error> read_key(MsgpackReader& reader) {
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    auto body = reader.read_body(head->length);
    if (!body) return unexpected(std::move(body.error()));
    return as_text(*body);
}

// A JSON integer in the signed 64-bit range; nothing for a float, a larger
// integer or anything that is not a number.
inline std::optional<std::int64_t> signed_integer(const ValueHead& head) {
    if (head.kind == ValueKind::Int) return head.sint;
    if (head.kind == ValueKind::UInt && head.uint <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(head.uint);
    }
    return std::nullopt;
}

inline std::optional<double> any_number(const ValueHead& head) {
    switch (head.kind) {
        case ValueKind::UInt: return static_cast<double>(head.uint);
        case ValueKind::Int: return static_cast<double>(head.sint);
        case ValueKind::Float: return head.real;
        default: return std::nullopt;
    }
}

// Reads one value's head and skips whatever of it a head does not hold.
inline Result<ValueHead, Error> read_scalar_head(MsgpackReader& reader) {
    auto head = reader.read_head();
    if (!head) return head;
    if (head->kind == ValueKind::Str || head->kind == ValueKind::Array || head->kind == ValueKind::Map ||
        head->kind == ValueKind::Bin || head->kind == ValueKind::Ext) {
        QORV_REFERENCE_TRY(reader.skip_after_head(*head));
    }
    return head;
}

template <class T, class Convert>
inline Result<bool, Error> read_number_array(MsgpackReader& reader, std::vector<T>& out, Convert convert) {
    out.clear();
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Array) {
        QORV_REFERENCE_TRY(reader.skip_after_head(*head));
        return false;
    }
    QORV_REFERENCE_TRY(reader.enter());
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto element = read_scalar_head(reader);
        if (!element) return unexpected(std::move(element.error()));
        out.push_back(convert(*element));
    }
    reader.leave();
    return true;
}

inline double price_element(const ValueHead& head) { return any_number(head).value_or(0.0); }

// Truncated to 32 bits; a float, a larger integer or anything else is 0.
inline std::int32_t quantity_element(const ValueHead& head) {
    return static_cast<std::int32_t>(signed_integer(head).value_or(0));
}

inline Result<void, Error> read_book(MsgpackReader& reader, FeedbackFrame& out) {
    out.has_book = false;
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Map) return reader.skip_after_head(*head);
    QORV_REFERENCE_TRY(reader.enter());
    // A later duplicate of a key replaces what the earlier one gave.
    std::array<bool, 4> present{};
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto key = read_key(reader);
        if (!key) return unexpected(std::move(key.error()));
        Result<bool, Error> read = false;
        if (*key == "bid_prices") {
            read = read_number_array(reader, out.bid_prices, price_element);
            if (read) present[0] = *read;
        } else if (*key == "bid_qtys") {
            read = read_number_array(reader, out.bid_qtys, quantity_element);
            if (read) present[1] = *read;
        } else if (*key == "ask_prices") {
            read = read_number_array(reader, out.ask_prices, price_element);
            if (read) present[2] = *read;
        } else if (*key == "ask_qtys") {
            read = read_number_array(reader, out.ask_qtys, quantity_element);
            if (read) present[3] = *read;
        } else {
            QORV_REFERENCE_TRY(reader.skip_value());
            continue;
        }
        if (!read) return unexpected(std::move(read.error()));
    }
    reader.leave();
    out.has_book = present[0] && present[1] && present[2] && present[3];
    return {};
}

enum TradeField : std::uint16_t {
    kSequence,
    kTradeId,
    kStockId,
    kPrice,
    kQuantity,
    kBuyerId,
    kSellerId,
    kBuyerOrderId,
    kSellerOrderId,
    kAggressorSide,
    kResultCode,
    kTimestamp,
    kTradeFieldCount,
};

inline constexpr std::array<std::string_view, kTradeFieldCount> kTradeKeys = {
    "sequence", "trade_id",        "stock_id",       "price",       "quantity",    "buyer_id",
    "seller_id", "buyer_order_id", "seller_order_id", "aggressor_side", "result_code", "timestamp",
};

// Sets the field from the head; false when the value is not acceptable.
inline bool store_trade_field(FeedbackTrade& trade, std::size_t field, const ValueHead& head) {
    if (field == kPrice) {
        const std::optional<double> price = any_number(head);
        if (price) trade.price = *price;
        return price.has_value();
    }
    const std::optional<std::int64_t> v = signed_integer(head);
    if (!v) return false;
    switch (field) {
        case kSequence: trade.sequence = *v; break;
        case kTradeId: trade.trade_id = *v; break;
        case kStockId: trade.stock_id = static_cast<std::uint16_t>(*v); break;
        case kQuantity: trade.quantity = static_cast<std::int32_t>(*v); break;
        case kBuyerId: trade.buyer_id = static_cast<std::int32_t>(*v); break;
        case kSellerId: trade.seller_id = static_cast<std::int32_t>(*v); break;
        case kBuyerOrderId: trade.buyer_order_id = *v; break;
        case kSellerOrderId: trade.seller_order_id = *v; break;
        case kAggressorSide: trade.aggressor_side = static_cast<std::uint8_t>(*v); break;
        case kResultCode: trade.result_code = static_cast<std::int32_t>(*v); break;
        case kTimestamp: trade.timestamp = *v; break;
        default: break;
    }
    return true;
}

// One element of a list of records: a map whose keys name the record's
// fields, `keys` in field order. Unknown keys are skipped; a later duplicate
// replaces an earlier one. The record is kept only when every field's latest
// value was acceptable to `store` (record, field, head).
template <class Record, std::size_t N, class Store>
inline Result<void, Error> read_record(MsgpackReader& reader, const std::array<std::string_view, N>& keys, Store store,
                                std::vector<Record>& out) {
    static_assert(N < 32);
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Map) return reader.skip_after_head(*head);
    QORV_REFERENCE_TRY(reader.enter());
    Record record;
    std::uint32_t usable = 0;  // one bit per field whose latest value was acceptable
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto key = read_key(reader);
        if (!key) return unexpected(std::move(key.error()));
        std::size_t field = 0;
        while (field < N && keys[field] != *key) ++field;
        if (field == N) {
            QORV_REFERENCE_TRY(reader.skip_value());
            continue;
        }
        auto value = read_scalar_head(reader);
        if (!value) return unexpected(std::move(value.error()));
        if (store(record, field, *value)) {
            usable |= 1U << field;
        } else {
            usable &= ~(1U << field);
        }
    }
    reader.leave();
    if (usable == (1U << N) - 1) out.push_back(record);
    return {};
}

// A list of records; anything but an array holds none.
template <class Record, std::size_t N, class Store>
inline Result<void, Error> read_records(MsgpackReader& reader, const std::array<std::string_view, N>& keys, Store store,
                                 std::vector<Record>& out) {
    out.clear();
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Array) return reader.skip_after_head(*head);
    QORV_REFERENCE_TRY(reader.enter());
    for (std::uint32_t i = 0; i < head->length; ++i) QORV_REFERENCE_TRY(read_record(reader, keys, store, out));
    reader.leave();
    return {};
}

enum RejectionField : std::uint16_t {
    kRejectedOrderId,
    kRejectedTraderId,
    kReason,
    kOriginalTimestamp,
    kRejectedAt,
    kRejectionFieldCount,
};

inline constexpr std::array<std::string_view, kRejectionFieldCount> kRejectionKeys = {
    "order_id", "trader_id", "reason", "original_timestamp", "rejected_at",
};

// Unlike a trade record's fields, a refusal's are read at the width the
// engine gives them: an id that does not fit is no id of this trader's.
template <class T>
inline bool store_unsigned(T& field, const ValueHead& head) {
    const std::optional<std::int64_t> small = signed_integer(head);
    if (small && *small < 0) return false;
    const std::uint64_t value = small ? static_cast<std::uint64_t>(*small) : head.uint;
    if ((!small && head.kind != ValueKind::UInt) || value > std::numeric_limits<T>::max()) return false;
    field = static_cast<T>(value);
    return true;
}

inline bool store_rejection_field(FeedbackRejection& rejection, std::size_t field, const ValueHead& head) {
    switch (field) {
        case kRejectedOrderId: return store_unsigned(rejection.order_id, head);
        case kRejectedTraderId: return store_unsigned(rejection.trader_id, head);
        case kReason: return store_unsigned(rejection.reason, head);
        case kOriginalTimestamp: return store_unsigned(rejection.original_timestamp, head);
        case kRejectedAt: return store_unsigned(rejection.rejected_at, head);
        default: return false;
    }
}

}  // namespace detail

inline Result<void, DecodeError> decode_feedback_checked_then_read(std::span<const std::uint8_t> bytes,
                                                                    FeedbackFrame& out) {
    using namespace detail;
    out.clear();
    MsgpackReader check(bytes, kFeedbackDepthLimit);
    auto value = check.read_raw_value(SkipRules::Json);
    if (!value) return unexpected(std::move(value.error()));

    MsgpackReader reader(*value, kFeedbackDepthLimit);
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Map) return {};
    out.is_map = true;
    QORV_REFERENCE_TRY(reader.enter());
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto key = read_key(reader);
        if (!key) return unexpected(std::move(key.error()));
        if (*key == "lob_snapshot") {
            QORV_REFERENCE_TRY(read_book(reader, out));
        } else if (*key == "trades") {
            QORV_REFERENCE_TRY(read_records(reader, kTradeKeys, store_trade_field, out.trades));
        } else if (*key == "rejections") {
            QORV_REFERENCE_TRY(read_records(reader, kRejectionKeys, store_rejection_field, out.rejections));
        } else {
            QORV_REFERENCE_TRY(reader.skip_value());
        }
    }
    reader.leave();
    return {};
}

#undef QORV_REFERENCE_TRY

namespace detail {

template <class T>
inline bool same_values(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bit for bit, so that a NaN price read by both counts as the same.
        if constexpr (std::is_same_v<T, double>) {
            if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
        } else if (!(a[i] == b[i])) {
            return false;
        }
    }
    return true;
}

inline bool same_trades(const std::vector<FeedbackTrade>& a, const std::vector<FeedbackTrade>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        FeedbackTrade x = a[i];
        FeedbackTrade y = b[i];
        if (std::bit_cast<std::uint64_t>(x.price) != std::bit_cast<std::uint64_t>(y.price)) return false;
        x.price = y.price = 0.0;
        if (!(x == y)) return false;
    }
    return true;
}

}  // namespace detail

// Empty when the two agree, else what differs first: `got` from the decoder
// under test, `want` from the reference.
inline std::string first_difference(const Result<void, DecodeError>& got, const FeedbackFrame& got_frame,
                                    const Result<void, DecodeError>& want, const FeedbackFrame& want_frame) {
    if (got.has_value() != want.has_value()) {
        return got ? "accepted what the reference refused with: " + want.error().text()
                   : "refused what the reference accepted, with: " + got.error().text();
    }
    if (!got) {
        if (got.error().kind() != want.error().kind() || got.error().text() != want.error().text()) {
            return "error '" + got.error().text() + "' where the reference gave '" + want.error().text() + "'";
        }
    }
    if (got_frame.is_map != want_frame.is_map) return "is_map differs";
    if (got_frame.has_book != want_frame.has_book) return "has_book differs";
    if (!detail::same_values(got_frame.bid_prices, want_frame.bid_prices)) return "bid_prices differ";
    if (!detail::same_values(got_frame.bid_qtys, want_frame.bid_qtys)) return "bid_qtys differ";
    if (!detail::same_values(got_frame.ask_prices, want_frame.ask_prices)) return "ask_prices differ";
    if (!detail::same_values(got_frame.ask_qtys, want_frame.ask_qtys)) return "ask_qtys differ";
    if (!detail::same_trades(got_frame.trades, want_frame.trades)) return "trades differ";
    if (!(got_frame.rejections == want_frame.rejections)) return "rejections differ";
    return {};
}

}  // namespace qorv::trader::reference
