/*
 * Copies rows of orders into eleven parallel buffers, one per column, and lends them out as a
 * record batch next to the schema that names them. The schema list and the span list in convert
 * must keep the same order and types, because a span carries no column name.
 */
#include "persistence/trade_intent_stream.hpp"

#include "persistence/stream_columns.hpp"

namespace qorv::engine {

using parquet::ColumnType;

parquet::Schema TradeIntentStream::schema() {
    return {
        {"sequence", ColumnType::Int64},       {"order_id", ColumnType::Int64},
        {"trader_id", ColumnType::Int32},      {"stock_id", ColumnType::Int16},
        {"side", ColumnType::Int8},            {"market_limit", ColumnType::Int8},
        {"order_type_code", ColumnType::Int8}, {"price", ColumnType::Float64},
        {"quantity", ColumnType::Int32},       {"timestamp", ColumnType::Int64},
        {"current_rule", ColumnType::Int8},
    };
}

Result<const parquet::RecordBatch*> TradeIntentStream::Columns::convert(const Batch& rows) {
    const std::size_t n = rows.size();
    // Shrinking keeps the capacity, so a batch of 100 rows after one of 500 allocates nothing. No
    // old value survives, since the loop overwrites all n elements.
    sequence_.resize(n);
    order_id_.resize(n);
    trader_id_.resize(n);
    stock_id_.resize(n);
    side_.resize(n);
    market_limit_.resize(n);
    order_type_code_.resize(n);
    price_.resize(n);
    quantity_.resize(n);
    timestamp_.resize(n);
    current_rule_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Row& r = rows[i];
        sequence_[i] = same_bits(r.sequence);
        order_id_[i] = same_bits(r.order_id);
        trader_id_[i] = same_bits(r.trader_id);
        stock_id_[i] = same_bits(r.stock_id);
        side_[i] = same_bits(r.side);
        market_limit_[i] = same_bits(r.market_limit);
        order_type_code_[i] = same_bits(r.order_type_code);
        // Price is a floating-point value and bypasses same_bits, whose make_signed_t accepts no
        // such type.
        price_[i] = r.price;
        quantity_[i] = same_bits(r.quantity);
        timestamp_[i] = same_bits(r.timestamp);
        current_rule_[i] = same_bits(r.current_rule);
    }
    batch_.num_rows = n;
    // The spans are taken after the resizes, which may move a buffer and would leave earlier spans
    // dangling.
    batch_.columns.assign({
        std::span<const std::int64_t>(sequence_),
        std::span<const std::int64_t>(order_id_),
        std::span<const std::int32_t>(trader_id_),
        std::span<const std::int16_t>(stock_id_),
        std::span<const std::int8_t>(side_),
        std::span<const std::int8_t>(market_limit_),
        std::span<const std::int8_t>(order_type_code_),
        std::span<const double>(price_),
        std::span<const std::int32_t>(quantity_),
        std::span<const std::int64_t>(timestamp_),
        std::span<const std::int8_t>(current_rule_),
    });
    return &batch_;
}

}  // namespace qorv::engine
