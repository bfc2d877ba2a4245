#pragma once
// The three row records the engine fills for the persistence writers. The
// trade record row also serves feedback and subscription documents.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/huge_page_allocator.hpp"

namespace qorv::engine {

struct TradeIntentRow {
    std::uint64_t sequence = 0;
    std::uint64_t order_id = 0;
    std::uint32_t trader_id = 0;
    std::uint16_t stock_id = 0;
    std::uint8_t side = 0;             // 0 Buy, 1 Sell
    std::uint8_t market_limit = 0;     // 1 market order, 0 otherwise
    std::uint8_t order_type_code = 0;  // 1 cancel, 0 otherwise
    double price = 0.0;                // 0.0 for market orders and cancels
    std::uint32_t quantity = 0;
    std::uint64_t timestamp = 0;       // engine microseconds
    std::uint8_t current_rule = 0;     // Continuous 0, PoolCollect 1, PoolMatch 2, Reject 3
    bool operator==(const TradeIntentRow&) const = default;
};

// One whole-book picture: every level of both sides, best first.
struct LobSnapshotRow {
    std::uint64_t sequence = 0;
    std::uint16_t stock_id = 0;
    std::uint64_t timestamp = 0;
    std::uint8_t current_rule = 0;
    std::vector<double> bid_prices;
    std::vector<std::uint32_t> bid_qtys;  // level totals clamped to 4294967295
    std::vector<double> ask_prices;
    std::vector<std::uint32_t> ask_qtys;
    bool operator==(const LobSnapshotRow&) const = default;
};

// One list column of a batch of book snapshots, the rows' lists end to end:
// row i's list runs from ends[i - 1] (0 for the first row) to ends[i].
template <class T>
struct LevelLists {
    // Tens of megabytes while the book is deep, filled anew for every batch.
    std::vector<T, HugePageAllocator<T>> values;
    std::vector<std::size_t> ends;

    void end_row() { ends.push_back(values.size()); }
    std::span<const T> row(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return {values.data() + begin, ends[i] - begin};
    }
    void clear() noexcept {
        values.clear();
        ends.clear();
    }
    bool operator==(const LevelLists&) const = default;
};

// A batch of book snapshots held as the file's columns. A snapshot copies
// the whole book, hundreds of levels a side at an auction, after every
// order: with no vectors of its own per row, a batch back from its writer
// keeps the capacity of the deepest books it has held, recording a snapshot
// allocates nothing once the batches in turn have grown, and the writer
// hands the level arrays to the file as they are.
struct LobSnapshotBatch {
    std::vector<std::uint64_t> sequence;
    std::vector<std::uint16_t> stock_id;
    std::vector<std::uint64_t> timestamp;
    std::vector<std::uint8_t> current_rule;
    LevelLists<double> bid_prices;
    LevelLists<std::uint32_t> bid_qtys;
    LevelLists<double> ask_prices;
    LevelLists<std::uint32_t> ask_qtys;

    LobSnapshotBatch() = default;
    LobSnapshotBatch(std::initializer_list<LobSnapshotRow> rows) {
        for (const LobSnapshotRow& row : rows) push_back(row);
    }

    std::size_t size() const noexcept { return sequence.size(); }
    bool empty() const noexcept { return sequence.empty(); }
    // Keeps every column's capacity.
    void clear() noexcept;
    void push_back(const LobSnapshotRow& row);
    // A copy of row i.
    LobSnapshotRow operator[](std::size_t i) const;
    bool operator==(const LobSnapshotBatch&) const = default;
};

inline void LobSnapshotBatch::clear() noexcept {
    sequence.clear();
    stock_id.clear();
    timestamp.clear();
    current_rule.clear();
    bid_prices.clear();
    bid_qtys.clear();
    ask_prices.clear();
    ask_qtys.clear();
}

inline void LobSnapshotBatch::push_back(const LobSnapshotRow& row) {
    sequence.push_back(row.sequence);
    stock_id.push_back(row.stock_id);
    timestamp.push_back(row.timestamp);
    current_rule.push_back(row.current_rule);
    auto add = [](auto& lists, const auto& levels) {
        lists.values.insert(lists.values.end(), levels.begin(), levels.end());
        lists.end_row();
    };
    add(bid_prices, row.bid_prices);
    add(bid_qtys, row.bid_qtys);
    add(ask_prices, row.ask_prices);
    add(ask_qtys, row.ask_qtys);
}

inline LobSnapshotRow LobSnapshotBatch::operator[](std::size_t i) const {
    auto copy = [i](const auto& lists) {
        const auto levels = lists.row(i);
        return std::vector<typename decltype(levels)::value_type>(levels.begin(), levels.end());
    };
    return {sequence[i],          stock_id[i],          timestamp[i],         current_rule[i],
            copy(bid_prices),     copy(bid_qtys),       copy(ask_prices),     copy(ask_qtys)};
}

// Result codes: 1, 2, 3 trades (limit, market sell, market buy);
// -1/-2 cancelled sell/buy, -5/-6 failed cancel sell/buy, -9/-10 failed
// market sell/buy.
struct TradeRecordRow {
    std::uint64_t sequence = 0;
    std::uint64_t trade_id = 0;
    std::uint16_t stock_id = 0;
    double price = 0.0;
    std::uint32_t quantity = 0;
    std::uint32_t buyer_id = 0;
    std::uint32_t seller_id = 0;
    std::uint64_t buyer_order_id = 0;
    std::uint64_t seller_order_id = 0;
    std::uint8_t aggressor_side = 0;  // 0 Buy, 1 Sell
    std::int8_t result_code = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const TradeRecordRow&) const = default;
};

}  // namespace qorv::engine
