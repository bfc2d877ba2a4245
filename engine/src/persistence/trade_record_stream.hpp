#pragma once
// The trade_records stream: one row per trade fill, twelve columns.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "parquet/schema.hpp"
#include "persistence/rows.hpp"

namespace qorv::engine {

struct TradeRecordStream {
    using Row = TradeRecordRow;
    using Batch = std::vector<Row>;
    static constexpr std::string_view name = "trade_records";
    static constexpr char thread_name[] = "persistence-trades";
    static constexpr char create_failed[] = "trades writer create failed: {}";
    static constexpr char write_failed[] = "trades write_batch failed: {}";
    static constexpr char close_failed[] = "trades writer close failed: {}";

    static parquet::Schema schema();

    // Turns a batch into the writer's columns; the buffers are kept from
    // batch to batch, and the record batch borrows them until the next call.
    class Columns {
    public:
        Result<const parquet::RecordBatch*> convert(const Batch& rows);

    private:
        std::vector<std::int64_t> sequence_, trade_id_;
        std::vector<std::int16_t> stock_id_;
        std::vector<double> price_;
        std::vector<std::int32_t> quantity_, buyer_id_, seller_id_;
        std::vector<std::int64_t> buyer_order_id_, seller_order_id_;
        std::vector<std::int8_t> aggressor_side_, result_code_;
        std::vector<std::int64_t> timestamp_;
        parquet::RecordBatch batch_;
    };
};

}  // namespace qorv::engine
