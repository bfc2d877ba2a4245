/*
 * Turns a batch of book snapshot rows into the column views the Parquet writer takes. The scalar
 * columns are copied into vectors kept between calls, while the level lists, often far larger, are
 * only viewed in place. A batch whose lists outgrow their 32-bit offsets is refused whole.
 */
#include "persistence/lob_snapshot_stream.hpp"

#include <algorithm>
#include <limits>
#include <span>

namespace qorv::engine {

using parquet::ColumnType;

parquet::Schema LobSnapshotStream::schema() {
    // The order here is a contract with convert(), whose columns carry no names and match these by
    // position alone.
    return {
        {"sequence", ColumnType::Int64},          {"stock_id", ColumnType::Int16},
        {"timestamp", ColumnType::Int64},         {"current_rule", ColumnType::Int8},
        {"bid_prices", ColumnType::ListFloat64},  {"bid_qtys", ColumnType::ListInt32},
        {"ask_prices", ColumnType::ListFloat64},  {"ask_qtys", ColumnType::ListInt32},
    };
}

namespace {

// A list column's offsets reach no further than 2^31 - 1 values.
template <class T>
bool offsets_hold(const LevelLists<T>& lists) {
    // Testing the total is enough: offsets only grow along the rows, so if the last fits, all
    // before it do.
    return lists.values.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// A level clamped to 4294967295 thus lands in the file as -1, and a reader must take it as
// unsigned again.
template <class T>
auto same_bits_span(std::span<const T> values) {
    // The signed type of the same width may read an unsigned one's values:
    // their bits go to the file unchanged, as every stream's do.
    return std::span<const SignedOf<T>>(reinterpret_cast<const SignedOf<T>*>(values.data()), values.size());
}

}  // namespace

Result<const parquet::RecordBatch*> LobSnapshotStream::Columns::convert(const Batch& rows) {
    const std::size_t n = rows.size();
    // Each source column must hold exactly n values, since the transform runs to the source's end,
    // not to n.
    auto copy = [n](const auto& from, auto& to) {
        to.resize(n);
        std::transform(from.begin(), from.end(), to.begin(), [](auto v) { return same_bits(v); });
    };
    copy(rows.sequence, sequence_);
    copy(rows.stock_id, stock_id_);
    copy(rows.timestamp, timestamp_);
    copy(rows.current_rule, current_rule_);
    const BookLevelLists& levels = rows.level_lists(laid_out_);
    // On refusal batch_ still has the previous call's columns, though the vectors behind them are
    // already refilled, so an earlier result must not be read after an error.
    if (!offsets_hold(levels.bid_prices)) return unexpected(list_overflow_error("bid_prices"));
    if (!offsets_hold(levels.bid_qtys)) return unexpected(list_overflow_error("bid_qtys"));
    if (!offsets_hold(levels.ask_prices)) return unexpected(list_overflow_error("ask_prices"));
    if (!offsets_hold(levels.ask_qtys)) return unexpected(list_overflow_error("ask_qtys"));
    batch_.num_rows = n;
    batch_.columns.assign({
        std::span<const std::int64_t>(sequence_),
        std::span<const std::int16_t>(stock_id_),
        std::span<const std::int64_t>(timestamp_),
        std::span<const std::int8_t>(current_rule_),
        parquet::ListValues<double>{levels.bid_prices.offsets, std::span<const double>(levels.bid_prices.values)},
        parquet::ListValues<std::int32_t>{levels.bid_qtys.offsets, same_bits_span(std::span<const std::uint32_t>(levels.bid_qtys.values))},
        parquet::ListValues<double>{levels.ask_prices.offsets, std::span<const double>(levels.ask_prices.values)},
        parquet::ListValues<std::int32_t>{levels.ask_qtys.offsets, same_bits_span(std::span<const std::uint32_t>(levels.ask_qtys.values))},
    });
    // Points into this object: the next call overwrites it.
    return &batch_;
}

}  // namespace qorv::engine
