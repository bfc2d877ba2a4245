#include "data_interface/feedback_decoder.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "common/msgpack_reader.hpp"

namespace qorv::trader {

namespace {

using Error = DecodeError;

// The frame is read once: every read below also checks what it passes over
// as a JSON value would be checked, in the order the bytes come, so a frame
// fails with the same error, at the same place, as a check of the whole
// value before reading it would give.
#define QORV_TRY(expr)                                 \
    do {                                               \
        if (auto qorv_try_ = (expr); !qorv_try_) {     \
            return unexpected(qorv_try_.error());      \
        }                                              \
    } while (false)

// A map key: JSON holds only text keys. The text is checked for UTF-8 by
// the caller once it matches none of the keys it knows, which are ASCII.
Result<std::string_view, Error> read_key(MsgpackReader& reader) {
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Str) return unexpected(DecodeError::invalid_type(head->met(), "a string"));
    auto body = reader.read_body(head->length);
    if (!body) return unexpected(std::move(body.error()));
    return as_text(*body);
}

// The value after a key that the reader does not know, and the key's own
// UTF-8 check, which a known key does not need.
Result<void, Error> skip_unknown_entry(MsgpackReader& reader, std::string_view key) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    if (auto bad = validate_utf8({bytes, key.size()})) return unexpected(DecodeError::invalid_utf8(*bad));
    return reader.skip_value(SkipRules::Json);
}

// A JSON integer in the signed 64-bit range; nothing for a float, a larger
// integer or anything that is not a number.
std::optional<std::int64_t> signed_integer(const ValueHead& head) {
    if (head.kind == ValueKind::Int) return head.sint;
    if (head.kind == ValueKind::UInt && head.uint <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(head.uint);
    }
    return std::nullopt;
}

std::optional<double> any_number(const ValueHead& head) {
    switch (head.kind) {
        case ValueKind::UInt: return static_cast<double>(head.uint);
        case ValueKind::Int: return static_cast<double>(head.sint);
        case ValueKind::Float: return head.real;
        default: return std::nullopt;
    }
}

// Reads one value's head and skips whatever of it a head does not hold.
Result<ValueHead, Error> read_scalar_head(MsgpackReader& reader) {
    auto head = reader.read_head();
    if (!head) return head;
    if (head->kind == ValueKind::Str || head->kind == ValueKind::Array || head->kind == ValueKind::Map ||
        head->kind == ValueKind::Bin || head->kind == ValueKind::Ext) {
        QORV_TRY(reader.skip_after_head(*head, SkipRules::Json));
    }
    return head;
}

template <class T, class Convert>
Result<bool, Error> read_number_array(MsgpackReader& reader, std::vector<T>& out, Convert convert) {
    out.clear();
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Array) {
        QORV_TRY(reader.skip_after_head(*head, SkipRules::Json));
        return false;
    }
    QORV_TRY(reader.enter());
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto element = read_scalar_head(reader);
        if (!element) return unexpected(std::move(element.error()));
        out.push_back(convert(*element));
    }
    reader.leave();
    return true;
}

double price_element(const ValueHead& head) { return any_number(head).value_or(0.0); }

// Truncated to 32 bits; a float, a larger integer or anything else is 0.
std::int32_t quantity_element(const ValueHead& head) {
    return static_cast<std::int32_t>(signed_integer(head).value_or(0));
}

Result<void, Error> read_book(MsgpackReader& reader, FeedbackFrame& out) {
    out.has_book = false;
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Map) return reader.skip_after_head(*head, SkipRules::Json);
    QORV_TRY(reader.enter());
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
            QORV_TRY(skip_unknown_entry(reader, *key));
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

constexpr std::array<std::string_view, kTradeFieldCount> kTradeKeys = {
    "sequence", "trade_id",        "stock_id",       "price",       "quantity",    "buyer_id",
    "seller_id", "buyer_order_id", "seller_order_id", "aggressor_side", "result_code", "timestamp",
};

// Sets the field from the head; false when the value is not acceptable.
bool store_trade_field(FeedbackTrade& trade, std::size_t field, const ValueHead& head) {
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
Result<void, Error> read_record(MsgpackReader& reader, const std::array<std::string_view, N>& keys, Store store,
                                std::vector<Record>& out) {
    static_assert(N < 32);
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Map) return reader.skip_after_head(*head, SkipRules::Json);
    QORV_TRY(reader.enter());
    Record record;
    std::uint32_t usable = 0;  // one bit per field whose latest value was acceptable
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto key = read_key(reader);
        if (!key) return unexpected(std::move(key.error()));
        std::size_t field = 0;
        while (field < N && keys[field] != *key) ++field;
        if (field == N) {
            QORV_TRY(skip_unknown_entry(reader, *key));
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
Result<void, Error> read_records(MsgpackReader& reader, const std::array<std::string_view, N>& keys, Store store,
                                 std::vector<Record>& out) {
    out.clear();
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Array) return reader.skip_after_head(*head, SkipRules::Json);
    QORV_TRY(reader.enter());
    for (std::uint32_t i = 0; i < head->length; ++i) QORV_TRY(read_record(reader, keys, store, out));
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

constexpr std::array<std::string_view, kRejectionFieldCount> kRejectionKeys = {
    "order_id", "trader_id", "reason", "original_timestamp", "rejected_at",
};

// Unlike a trade record's fields, a refusal's are read at the width the
// engine gives them: an id that does not fit is no id of this trader's.
template <class T>
bool store_unsigned(T& field, const ValueHead& head) {
    const std::optional<std::int64_t> small = signed_integer(head);
    if (small && *small < 0) return false;
    const std::uint64_t value = small ? static_cast<std::uint64_t>(*small) : head.uint;
    if ((!small && head.kind != ValueKind::UInt) || value > std::numeric_limits<T>::max()) return false;
    field = static_cast<T>(value);
    return true;
}

bool store_rejection_field(FeedbackRejection& rejection, std::size_t field, const ValueHead& head) {
    switch (field) {
        case kRejectedOrderId: return store_unsigned(rejection.order_id, head);
        case kRejectedTraderId: return store_unsigned(rejection.trader_id, head);
        case kReason: return store_unsigned(rejection.reason, head);
        case kOriginalTimestamp: return store_unsigned(rejection.original_timestamp, head);
        case kRejectedAt: return store_unsigned(rejection.rejected_at, head);
        default: return false;
    }
}

Result<void, Error> read_frame(std::span<const std::uint8_t> bytes, FeedbackFrame& out) {
    MsgpackReader reader(bytes, kFeedbackDepthLimit);
    auto head = reader.read_head();
    if (!head) return unexpected(std::move(head.error()));
    if (head->kind != ValueKind::Map) return reader.skip_after_head(*head, SkipRules::Json);
    out.is_map = true;
    QORV_TRY(reader.enter());
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto key = read_key(reader);
        if (!key) return unexpected(std::move(key.error()));
        if (*key == "lob_snapshot") {
            QORV_TRY(read_book(reader, out));
        } else if (*key == "trades") {
            QORV_TRY(read_records(reader, kTradeKeys, store_trade_field, out.trades));
        } else if (*key == "rejections") {
            QORV_TRY(read_records(reader, kRejectionKeys, store_rejection_field, out.rejections));
        } else {
            QORV_TRY(skip_unknown_entry(reader, *key));
        }
    }
    reader.leave();
    return {};
}

}  // namespace

void FeedbackFrame::clear() noexcept {
    is_map = false;
    has_book = false;
    bid_prices.clear();
    bid_qtys.clear();
    ask_prices.clear();
    ask_qtys.clear();
    trades.clear();
    rejections.clear();
}

Result<void, DecodeError> decode_feedback(std::span<const std::uint8_t> bytes, FeedbackFrame& out) {
    out.clear();
    auto read = read_frame(bytes, out);
    // A refused frame says nothing, whatever its first members held.
    if (!read) out.clear();
    return read;
}

#undef QORV_TRY

}  // namespace qorv::trader
