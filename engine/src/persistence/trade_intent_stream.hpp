#pragma once
// The trade_intents stream: one row per order processed by continuous
// matching, eleven columns.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "parquet/schema.hpp"
#include "persistence/rows.hpp"

namespace qorv::engine {

struct TradeIntentStream {
    using Row = TradeIntentRow;
    using Batch = std::vector<Row>;
    static constexpr std::string_view name = "trade_intents";
    static constexpr char thread_name[] = "persistence-intents";
    static constexpr char create_failed[] = "intents writer create failed: {}";
    static constexpr char write_failed[] = "intents write failed: {}";
    static constexpr char close_failed[] = "intents writer close failed: {}";

    static parquet::Schema schema();

    // Turns a batch into the writer's columns; the buffers are kept from
    // batch to batch, and the record batch borrows them until the next call.
    class Columns {
    public:
        Result<const parquet::RecordBatch*> convert(const Batch& rows);

    private:
        std::vector<std::int64_t> sequence_, order_id_;
        std::vector<std::int32_t> trader_id_;
        std::vector<std::int16_t> stock_id_;
        std::vector<std::int8_t> side_, market_limit_, order_type_code_;
        std::vector<double> price_;
        std::vector<std::int32_t> quantity_;
        std::vector<std::int64_t> timestamp_;
        std::vector<std::int8_t> current_rule_;
        parquet::RecordBatch batch_;
    };
};

}  // namespace qorv::engine
