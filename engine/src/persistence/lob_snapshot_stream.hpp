#pragma once
// The lob_snapshots stream: the whole book after each order, eight columns,
// four of them lists (a side without levels is an empty list, not a null).
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "parquet/schema.hpp"
#include "persistence/rows.hpp"
#include "persistence/stream_columns.hpp"

namespace qorv::engine {

struct LobSnapshotStream {
    using Row = LobSnapshotRow;
    using Batch = LobSnapshotBatch;
    static constexpr std::string_view name = "lob_snapshots";
    static constexpr char thread_name[] = "persistence-lobs";
    static constexpr char create_failed[] = "lobs writer create failed: {}";
    static constexpr char write_failed[] = "lobs write failed: {}";
    static constexpr char close_failed[] = "lobs writer close failed: {}";

    static parquet::Schema schema();

    // Turns a batch into the writer's columns: the level lists (values and
    // offsets) are those of rows pushed whole, borrowed from the batch as
    // they are, or laid out from the recorded changes into buffers kept from
    // batch to batch, as the other columns are built. The record batch
    // borrows them until the next call, and the batch must outlive its use.
    class Columns {
    public:
        // Refuses a batch whose list column would need more than 2^31 - 1
        // elements, which 32-bit list offsets cannot address.
        Result<const parquet::RecordBatch*> convert(const Batch& rows);

    private:
        std::vector<std::int64_t> sequence_;
        std::vector<std::int16_t> stock_id_;
        std::vector<std::int64_t> timestamp_;
        std::vector<std::int8_t> current_rule_;
        BookLevelLists laid_out_;
        parquet::RecordBatch batch_;
    };
};

}  // namespace qorv::engine
