/*
 * Turns rows of fills into twelve column buffers and a record batch of spans over them, with a
 * matching schema. Columns are tied to their names by position alone, so adding or moving one
 * means changing the schema and the span list together.
 */
#include "persistence/trade_record_stream.hpp"

#include "persistence/stream_columns.hpp"

namespace qorv::engine {

using parquet::ColumnType;

parquet::Schema TradeRecordStream::schema() {
    return {
        {"sequence", ColumnType::Int64},        {"trade_id", ColumnType::Int64},
        {"stock_id", ColumnType::Int16},        {"price", ColumnType::Float64},
        {"quantity", ColumnType::Int32},        {"buyer_id", ColumnType::Int32},
        {"seller_id", ColumnType::Int32},       {"buyer_order_id", ColumnType::Int64},
        {"seller_order_id", ColumnType::Int64}, {"aggressor_side", ColumnType::Int8},
        {"result_code", ColumnType::Int8},      {"timestamp", ColumnType::Int64},
    };
}

Result<const parquet::RecordBatch*> TradeRecordStream::Columns::convert(const Batch& rows) {
    const std::size_t n = rows.size();
    // All buffers get the same length as num_rows below; an empty batch gives twelve empty columns
    // and still returns a batch.
    sequence_.resize(n);
    trade_id_.resize(n);
    stock_id_.resize(n);
    price_.resize(n);
    quantity_.resize(n);
    buyer_id_.resize(n);
    seller_id_.resize(n);
    buyer_order_id_.resize(n);
    seller_order_id_.resize(n);
    aggressor_side_.resize(n);
    result_code_.resize(n);
    timestamp_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Row& r = rows[i];
        // same_bits reinterprets and does not clamp: an unsigned 64-bit 18446744073709551615 is
        // stored as -1.
        sequence_[i] = same_bits(r.sequence);
        trade_id_[i] = same_bits(r.trade_id);
        stock_id_[i] = same_bits(r.stock_id);
        price_[i] = r.price;
        quantity_[i] = same_bits(r.quantity);
        buyer_id_[i] = same_bits(r.buyer_id);
        seller_id_[i] = same_bits(r.seller_id);
        buyer_order_id_[i] = same_bits(r.buyer_order_id);
        seller_order_id_[i] = same_bits(r.seller_order_id);
        aggressor_side_[i] = same_bits(r.aggressor_side);
        // Plain assignment, unlike the other integer columns, which pass through same_bits.
        result_code_[i] = r.result_code;
        timestamp_[i] = same_bits(r.timestamp);
    }
    batch_.num_rows = n;
    // Rebuilt on each call, because a larger batch may have moved the buffers that the previous
    // spans pointed to.
    batch_.columns.assign({
        std::span<const std::int64_t>(sequence_), std::span<const std::int64_t>(trade_id_),
        std::span<const std::int16_t>(stock_id_), std::span<const double>(price_),
        std::span<const std::int32_t>(quantity_), std::span<const std::int32_t>(buyer_id_),
        std::span<const std::int32_t>(seller_id_), std::span<const std::int64_t>(buyer_order_id_),
        std::span<const std::int64_t>(seller_order_id_), std::span<const std::int8_t>(aggressor_side_),
        std::span<const std::int8_t>(result_code_), std::span<const std::int64_t>(timestamp_),
    });
    // The pointer leads into this object, so the Columns must outlive its use.
    return &batch_;
}

}  // namespace qorv::engine
